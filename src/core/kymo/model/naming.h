#pragma once
// How a metric is named on the wire: hashed identifiers for names the metrics service cannot
// take as they are, and the flat names metrics had before hashed names existed.
#include <string>
#include <string_view>

namespace agent::kymo::model {

// "id_" followed by the 32 lower-case hexadecimal digits of the MD5 digest of `text`.
std::string generateHashID(std::string_view text);

// Every "/" replaced by "SlAsH", every ":" removed, then "_" appended ("C:" gives "C_").
std::string GetMountPrefix(std::string_view prefix);

// The hashed identifier of `name` when the service cannot take it as it is: a name of letters,
// digits, "_", "/", "-", "~", "." with at least one of "-", "~", ".", "/"; or a name of a letter
// followed by letters, digits and "_" that is longer than 64 bytes. Otherwise empty.
std::string AliasMetricName(std::string_view name);

// The flat name a metric had before hashed names; `name` itself when the prefix is empty, and
// empty when the metric never had one.
std::string getOldMetricName(std::string_view name, std::string_view prefix);

}  // namespace agent::kymo::model
