// Two enumerations of the skill installer and the marketplace browse that are known here by
// their printed names only: the installer prefixes each scan finding with its severity in
// square brackets, and the browse route keys its result cache with the sort name.
#pragma once

#include <array>
#include <string_view>

#include "velmiros/document/record_reader.hpp"
#include "velmiros/types/records/reading.hpp"

namespace velmiros::types {

// The severity of a finding of the skill security scan; only Critical refuses a skill.
enum class ScanSeverity { Info, Warning, Critical };
template <>
struct EnumTraits<ScanSeverity> {
  static constexpr std::string_view name = "ScanSeverity";
  static constexpr std::array<EnumEntry<ScanSeverity>, 3> entries{{
      {ScanSeverity::Info, "Info"},
      {ScanSeverity::Warning, "Warning"},
      {ScanSeverity::Critical, "Critical"},
  }};
};

// The order of a skill-marketplace browse.
enum class MarketplaceSort { Trending, Updated, Downloads, Stars, Rating };
template <>
struct EnumTraits<MarketplaceSort> {
  using S = MarketplaceSort;
  static constexpr std::string_view name = "MarketplaceSort";
  static constexpr std::array<EnumEntry<S>, 5> entries{{
      {S::Trending, "Trending"},
      {S::Updated, "Updated"},
      {S::Downloads, "Downloads"},
      {S::Stars, "Stars"},
      {S::Rating, "Rating"},
  }};
};

}  // namespace velmiros::types
