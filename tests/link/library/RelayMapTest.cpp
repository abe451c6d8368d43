#include "link/library/RelayMap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

using namespace gossway;

namespace {

std::optional<DERPMap> decode(const std::string &json)
{
    return decodeDERPMap(std::span(reinterpret_cast<const uint8_t *>(json.data()), json.size()));
}

struct RegionKeyCase {
    std::string key;
    std::optional<int64_t> region; // none: the map does not decode
};

// Region numbers are 64-bit: the ends of that range read exactly, and a key
// one past either end, or any longer run of digits, is no region number.
const RegionKeyCase kRegionKeys[] = {
    {"1", 1},
    {"007", 7},
    {"-1", -1},
    {"9223372036854775807", INT64_MAX},
    {"-9223372036854775808", INT64_MIN},
    {"9223372036854775808", std::nullopt},
    {"9999999999999999999", std::nullopt},
    {"-9223372036854775809", std::nullopt},
    {"99999999999999999999999", std::nullopt},
    {"", std::nullopt},
    {"-", std::nullopt},
    {"+5", std::nullopt},
    {" 5", std::nullopt},
    {"5x", std::nullopt},
};

TEST(RelayMap, readsARegionKeyOnlyWhenItIsA64BitNumber)
{
    for (const RegionKeyCase &c : kRegionKeys) {
        SCOPED_TRACE("key \"" + c.key + "\"");
        const auto regions = decode(R"({"Regions":{")" + c.key + R"(":{"RegionCode":"x"}}})");
        const auto scores = decode(R"({"HomeParams":{"RegionScore":{")" + c.key + R"(":1.5}}})");
        if (!c.region) {
            EXPECT_FALSE(regions);
            EXPECT_FALSE(scores);
            continue;
        }
        ASSERT_TRUE(regions);
        ASSERT_EQ(regions->Regions.size(), 1u);
        EXPECT_EQ(regions->Regions.begin()->first, *c.region);
        ASSERT_TRUE(scores && scores->HomeParams);
        EXPECT_EQ(scores->HomeParams->RegionScore, (std::map<int64_t, double>{{*c.region, 1.5}}));
    }
}

} // namespace
