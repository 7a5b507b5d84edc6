/*
 * Implements byte buffers and boxed numbers as objects with value equality, hashes and text forms.
 * A number keeps both an integer and a real form, and its kind decides which one counts in
 * comparisons and text. Equality and hashing both go through ExactInteger, so a real and an
 * integer of the same value compare equal and hash alike.
 */
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/foundation.h"

Ref<NSData> NSData::dataWithBytes(const void* bytes, std::size_t length) {
  WipedBytes copy(length);
  // memcpy must not be given a null pointer even for zero bytes, so the guard lets a null pointer
  // with length 0 make empty data.
  if (length > 0) std::memcpy(copy.data(), bytes, length);
  return std::make_shared<NSData>(std::move(copy));
}

std::string NSData::description() const {
  static const char digits[] = "0123456789abcdef";
  std::string text = "<";
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    // Bytes are grouped in fours: 01 02 03 04 05 prints as <01020304 05>.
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
  // Casting a double outside int64's range is undefined, so NaN, infinities and sizes from 9.2e18
  // up store 0. Others are cut toward zero: -2.9 stores -2.
  auto integer =
      static_cast<std::int64_t>(std::isfinite(value) && std::fabs(value) < 9.2e18 ? value : 0.0);
  return std::make_shared<NSNumber>(Kind::Real, integer, value);
}

bool NSNumber::boolValue() const {
  // A real is judged by its real form, since 0.5 is true though its integer form is 0.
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

namespace {

// The integer a real stands for exactly, if any: 2^53 + 1 is no double, so the real 2^53 equals
// the integer 2^53 and not 2^53 + 1 (comparing as doubles would make it equal both).
bool ExactInteger(double real, std::int64_t& integer) {
  // -2^63 is a double and an int64; 2^63 is a double but no int64.
  if (!(real >= -9223372036854775808.0 && real < 9223372036854775808.0) || std::trunc(real) != real)
    return false;
  integer = static_cast<std::int64_t>(real);
  return true;
}

}  // namespace

bool NSNumber::isEqual(const NSObject& other) const {
  auto* number = dynamic_cast<const NSNumber*>(&other);
  if (number == nullptr || number->isBoolean() != isBoolean()) return false;
  if (kind_ == Kind::Real && number->kind_ == Kind::Real) return real_ == number->real_;
  if (kind_ != Kind::Real && number->kind_ != Kind::Real) return integer_ == number->integer_;
  const NSNumber& real = kind_ == Kind::Real ? *this : *number;
  const NSNumber& integer = kind_ == Kind::Real ? *number : *this;
  std::int64_t exact;
  // A real that is no exact integer stops at the &&, before the unset exact is read.
  return ExactInteger(real.real_, exact) && exact == integer.integer_;
}

std::size_t NSNumber::hash() const {
  // A real that equals an integer hashes as that integer; -0.0 equals 0.0 and takes that path.
  std::int64_t exact = integer_;
  // 2.0 hashes as the integer 2, while 2.5 equals no integer and can hash as a double.
  if (kind_ == Kind::Real && !ExactInteger(real_, exact)) return std::hash<double>()(real_);
  return std::hash<std::int64_t>()(exact);
}
