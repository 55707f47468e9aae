#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <variant>

namespace tkz::kliv {

// How a scalar setter limits the value it is given before the value is stored in its field.
enum class ScalarRule : uint8_t {
  kClamp,             // clamped to [minimum, maximum]
  kPowerOfTwoAtMost,  // clamped, then the largest power of two not above the whole part
  kNotBelowZero,      // negative values become 0, no upper limit
  kUnclamped,         // stored as given
  kLow32Bits,         // made a 64-bit whole number, of which the low 32 bits are stored
};

// A float made a whole number by truncation toward zero, saturated to the 64-bit range; NaN gives 0 so
// that no conversion is ever undefined.
inline int64_t TruncateToInt64(double value) {
  if (std::isnan(value)) {
    return 0;
  }
  constexpr double kLimit = 9223372036854775807.0;  // rounds to 2^63
  if (value >= kLimit) {
    return std::numeric_limits<int64_t>::max();
  }
  if (value <= -kLimit) {
    return std::numeric_limits<int64_t>::min();
  }
  return static_cast<int64_t>(value);
}

// Converts a limited value to the type of its field: floats round, whole-number fields truncate toward
// zero and keep the low bits that fit (as an 8-bit field keeps the low 8 bits of 300).
template <typename T>
T ConvertToField(double value) {
  if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(value);
  } else {
    return static_cast<T>(TruncateToInt64(value));
  }
}

// One row of a parameter set's scalar table: the id, its keyword, the field that holds it, the setter's
// rule and the default. Fields is the plain struct of the set's scalar fields.
template <typename Fields>
struct ScalarSpec {
  using Field = std::variant<float Fields::*, double Fields::*, int32_t Fields::*, int8_t Fields::*,
                             uint32_t Fields::*>;

  uint32_t id;
  const char* name;
  Field field;
  ScalarRule rule;
  double minimum;
  double maximum;
  double defaultValue;

  // The field as a float: 8-bit fields as signed values, unsigned fields as unsigned values.
  float Read(const Fields& fields) const {
    return std::visit([&](auto member) { return static_cast<float>(fields.*member); }, field);
  }

  void StoreDefault(Fields& fields) const {
    std::visit(
        [&](auto member) {
          using T = std::remove_reference_t<decltype(fields.*member)>;
          fields.*member = ConvertToField<T>(defaultValue);
        },
        field);
  }

  void Store(Fields& fields, float value) const {
    double limited = value;
    switch (rule) {
      case ScalarRule::kClamp:
        limited = std::clamp(limited, minimum, maximum);
        break;
      case ScalarRule::kPowerOfTwoAtMost: {
        // NaN passes a clamp; it takes the minimum so that the stored size is always usable.
        const int64_t whole = std::max(TruncateToInt64(std::clamp(limited, minimum, maximum)),
                                       static_cast<int64_t>(minimum));
        limited = static_cast<double>(std::bit_floor(static_cast<uint64_t>(whole)));
        break;
      }
      case ScalarRule::kNotBelowZero:
        if (limited < 0.0) {
          limited = 0.0;
        }
        break;
      case ScalarRule::kUnclamped:
        break;
      case ScalarRule::kLow32Bits:
        limited = static_cast<double>(static_cast<uint32_t>(TruncateToInt64(limited)));
        break;
    }
    std::visit(
        [&](auto member) {
          using T = std::remove_reference_t<decltype(fields.*member)>;
          fields.*member = ConvertToField<T>(limited);
        },
        field);
  }

  void Copy(const Fields& from, Fields& to) const {
    std::visit([&](auto member) { to.*member = from.*member; }, field);
  }
};

// The row of an id in a scalar table, or null when the id is not a scalar.
template <typename Fields, size_t N>
constexpr const ScalarSpec<Fields>* FindScalar(const ScalarSpec<Fields> (&table)[N], uint32_t id) {
  for (const ScalarSpec<Fields>& spec : table) {
    if (spec.id == id) {
      return &spec;
    }
  }
  return nullptr;
}

}  // namespace tkz::kliv
