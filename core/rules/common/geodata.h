#pragma once
// The geodata the geographic rules read (constant/geodata.h): the rules name it from here.

#include "constant/geodata.h"

namespace lunvo::rules::common {

using constant::DefaultGeoData;
using constant::GeoData;
using constant::GeoDataPtr;
using constant::GeoIPMatcher;
using constant::GeoIPMatcherPtr;
using constant::GeoSiteMatcher;
using constant::GeoSiteMatcherPtr;
using constant::SetDefaultGeoData;

}  // namespace lunvo::rules::common
