#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/foundation.h"

Ref<NSData> NSData::dataWithBytes(const void* bytes, std::size_t length) {
  WipedBytes copy(length);
  if (length > 0) std::memcpy(copy.data(), bytes, length);
  return std::make_shared<NSData>(std::move(copy));
}

std::string NSData::description() const {
  static const char digits[] = "0123456789abcdef";
  std::string text = "<";
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    if (i > 0 && i % 4 == 0) text += ' ';
    text += digits[bytes_[i] >> 4];
    text += digits[bytes_[i] & 0xF];
  }
  return text + ">";
}

bool NSData::isEqual(const NSObject& other) const {
  auto* data = dynamic_cast<const NSData*>(&other);
  return data != nullptr && data->bytes_ == bytes_;
}

std::size_t NSData::hash() const {
  return std::hash<std::string_view>()(
      std::string_view(reinterpret_cast<const char*>(bytes_.data()), bytes_.size()));
}

Ref<NSNumber> NSNumber::numberWithBool(bool value) {
  static const Ref<NSNumber> yes = std::make_shared<NSNumber>(Kind::Boolean, 1, 1.0);
  static const Ref<NSNumber> no = std::make_shared<NSNumber>(Kind::Boolean, 0, 0.0);
  return value ? yes : no;
}

Ref<NSNumber> NSNumber::numberWithLongLong(std::int64_t value) {
  return std::make_shared<NSNumber>(Kind::Integer, value, static_cast<double>(value));
}

Ref<NSNumber> NSNumber::numberWithDouble(double value) {
  auto integer = static_cast<std::int64_t>(
      std::isfinite(value) && std::fabs(value) < 9.2e18 ? value : 0.0);
  return std::make_shared<NSNumber>(Kind::Real, integer, value);
}

bool NSNumber::boolValue() const {
  return kind_ == Kind::Real ? real_ != 0.0 : integer_ != 0;
}

std::int64_t NSNumber::longLongValue() const {
  return integer_;
}

double NSNumber::doubleValue() const {
  return kind_ == Kind::Real ? real_ : static_cast<double>(integer_);
}

std::string NSNumber::description() const {
  if (kind_ == Kind::Real) return FormatString("%.17g", real_);
  return FormatString("%" PRId64, integer_);
}

std::string NSNumber::className() const {
  return kind_ == Kind::Boolean ? "NSBoolean" : "NSNumber";
}

bool NSNumber::isEqual(const NSObject& other) const {
  auto* number = dynamic_cast<const NSNumber*>(&other);
  if (number == nullptr || number->isBoolean() != isBoolean()) return false;
  if (kind_ == Kind::Real || number->kind_ == Kind::Real) return doubleValue() == number->doubleValue();
  return integer_ == number->integer_;
}

std::size_t NSNumber::hash() const {
  return std::hash<std::int64_t>()(integer_);
}
