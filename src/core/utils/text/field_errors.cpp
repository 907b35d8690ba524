/*
 * Builds the coded field errors and joins those of one record into a single text. A factory makes
 * the error, Add stamps it with the record's name, and the collection's Error prints it.
 */
#include "core/utils/text/field_errors.h"

#include <fmt/format.h>

namespace agent::utils {

std::string errInvalidField::Error() const {
  return code_ + ": " + msg_;
}

// Object "cfg" and field "id" give "cfg.id"; before SetObject it is just "id".
std::string errInvalidField::Field() const {
  return object_.empty() ? field_ : object_ + "." + field_;
}

std::string errInvalidField::Msg() const {
  return msg_ + ": " + field_ + ".";
}

ErrFieldRequired::ErrFieldRequired(std::string field)
    : errInvalidField(std::move(field), "ParamRequiredError", "missing required field") {}

ErrFieldMaxLen::ErrFieldMaxLen(std::string field, int threshold)
    : errInvalidField(std::move(field), "FieldLengthError",
                      fmt::format("field length over the threshold {}", threshold)),
      threshold_(threshold) {}

std::shared_ptr<ErrFieldRequired> NewErrFieldRequired(std::string field) {
  return std::make_shared<ErrFieldRequired>(std::move(field));
}

std::shared_ptr<ErrFieldMaxLen> NewErrFieldMaxLen(std::string field, int size) {
  return std::make_shared<ErrFieldMaxLen>(std::move(field), size);
}

void ErrInvalidFields::Add(std::shared_ptr<ErrInvalidField> field) {
  if (!field) return;
  // The name is copied now, so changing Object later leaves errors already added as they were.
  field->SetObject(Object);
  Errs.push_back(std::move(field));
}

std::string ErrInvalidFields::Error() const {
  std::string out;
  // Msg carries neither code nor object name.
  for (const auto& e : Errs) out += "- " + e->Msg() + "\n";
  return out;
}

}  // namespace agent::utils
