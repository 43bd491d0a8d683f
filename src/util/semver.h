// Semantic versions (semver.org 2.0.0): reading and precedence.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kv {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers, e.g. {"rc", "1"}
  std::vector<std::string> build;  // build metadata identifiers

  // Reads "MAJOR.MINOR.PATCH[-PRE][+BUILD]" exactly: no prefix, no white space, no leading zeros
  // in numeric parts or numeric pre-release identifiers, no empty identifiers.
  static Result<Version> parse(std::string_view text);

  std::string to_string() const;

  // Semver precedence, with build metadata as a final tie-break so that the order is total and
  // agrees with ==: identifiers are compared one by one (numeric ones by value, below
  // alphanumeric ones, which compare by ASCII), a shorter list that is a prefix ranks lower,
  // and no build metadata ranks below any.
  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }
};

inline std::strong_ordering compare(const Version& a, const Version& b) {
  return a <=> b;
}

}  // namespace kv
