#pragma once
// The text of "record.json": one JSON array of file states and a line feed. Members in the order
// filePath, offset, fileStateOs {idxhi, idxlo, vol}, finger_print, finished, timestamp,
// line_number; compact, with <, > and & escaped. Pure text in and out, no file access.
#include <string>
#include <string_view>

#include "core/mavro/file/file_state.h"
#include "core/utils/text/errors.h"

namespace agent::mavro::file {

// The record text of `states`. An error when a timestamp cannot be written (a year past 9999).
utils::Result<std::string> encodeStates(const FileStates& states);

// The states of a record text, every one marked finished: whether a batch was in flight when the
// file was written does not matter to a new run. Keys match without regard to case and unknown
// keys are ignored; "null" is an empty list. An error for anything else that is not such an
// array (empty text, other JSON, a member of the wrong type, a time that is not RFC 3339): the
// whole text is refused, never half of it.
utils::Result<FileStates> decodeStates(std::string_view text);

}  // namespace agent::mavro::file
