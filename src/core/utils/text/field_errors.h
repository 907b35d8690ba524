#pragma once
// Coded errors for invalid fields of a record, gathered into one error per record.
#include <memory>
#include <string>
#include <vector>

namespace agent::utils {

class ErrInvalidField {
 public:
  virtual ~ErrInvalidField() = default;
  virtual std::string Code() const = 0;
  virtual std::string Error() const = 0;  // code + ": " + message
  virtual std::string Field() const = 0;  // "object.field", or "field" without an object
  virtual std::string Msg() const = 0;    // message + ": " + field + "."
  virtual void SetObject(std::string obj) = 0;
};

class errInvalidField : public ErrInvalidField {
 public:
  errInvalidField(std::string field, std::string code, std::string msg)
      : field_(std::move(field)), code_(std::move(code)), msg_(std::move(msg)) {}

  std::string Code() const override { return code_; }
  std::string Error() const override;
  std::string Field() const override;
  std::string Msg() const override;
  void SetObject(std::string obj) override { object_ = std::move(obj); }

 private:
  std::string object_;
  std::string field_;
  std::string code_;
  std::string msg_;
};

class ErrFieldRequired : public errInvalidField {
 public:
  explicit ErrFieldRequired(std::string field);
};

class ErrFieldMaxLen : public errInvalidField {
 public:
  ErrFieldMaxLen(std::string field, int threshold);
  int threshold() const { return threshold_; }

 private:
  int threshold_;
};

std::shared_ptr<ErrFieldRequired> NewErrFieldRequired(std::string field);
std::shared_ptr<ErrFieldMaxLen> NewErrFieldMaxLen(std::string field, int size);

// The invalid fields of one record, in the order found.
struct ErrInvalidFields {
  std::string Object;
  std::vector<std::shared_ptr<ErrInvalidField>> Errs;

  // Stamps the error with Object and appends it; a null error is ignored.
  void Add(std::shared_ptr<ErrInvalidField> field);
  std::size_t Len() const { return Errs.size(); }
  // One line "- " + Msg() + "\n" per error; empty for no errors.
  std::string Error() const;
};

}  // namespace agent::utils
