// meta_data.json as the metadata service (or whatever answers in its place) returns it.
#include "core/identity/metadata.h"
#include "fuzz_target.h"

FUZZ_TARGET(metadata_doc) {
  auto meta = agent::utils::parseMetaData(fuzzing::text(data, size));
  // The record goes into a log line next.
  if (meta) (void)agent::utils::toString(*meta);
}
