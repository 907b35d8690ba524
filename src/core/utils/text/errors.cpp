/*
 * Creates the predefined errors on first call, thread-safely; callers share them.
 */
#include "core/utils/text/errors.h"

namespace agent::utils {

const Errors& logdErrors() {
  static const Errors errors;
  return errors;
}

}  // namespace agent::utils
