#include "common/k8s/quantity.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace corvantis::k8s {
namespace {

Quantity Q(const std::string& text) {
  auto q = Quantity::Parse(text);
  EXPECT_TRUE(q.has_value()) << text << ": " << (q ? "" : q.error().text());
  return q.value_or(Quantity());
}

struct ScaledCase {
  std::string text;
  int exp10;
  int64_t want;
};

TEST(K8sQuantityTest, ScaledValueRoundsUpAwayFromZero) {
  const std::vector<ScaledCase> cases = {
      // CPU in thousandths of a core
      {"250m", -3, 250},
      {"3920m", -3, 3920},
      {"4", -3, 4000},
      {"0.5", -3, 500},
      {".5", -3, 500},
      {"5.", -3, 5000},
      {"+2", -3, 2000},
      {"1n", -3, 1},
      {"1u", -3, 1},
      {"999999n", -3, 1},
      {"1000001n", -3, 2},
      {"0.0001", -3, 1},
      {"12e-3", -3, 12},
      {"-250m", -3, -250},
      {"-1.5m", -3, -2},
      {"-1n", -3, -1},
      {"0", -3, 0},
      {"0m", -3, 0},
      // bytes
      {"64Mi", 0, 67108864},
      {"100M", 0, 100000000},
      {"200M", 0, 200000000},
      {"1Gi", 0, 1073741824},
      {"1.5Gi", 0, 1610612736},
      {"0.1Ki", 0, 103},
      {"1Ei", 0, 1152921504606846976},
      {"1Ti", 0, 1099511627776},
      {"2Pi", 0, 2251799813685248},
      {"1k", 0, 1000},
      {"2G", 0, 2000000000},
      {"3T", 0, 3000000000000},
      {"4P", 0, 4000000000000000},
      {"1E", 0, 1000000000000000000},
      {"1E3", 0, 1000},
      {"1e+3", 0, 1000},
      {"1.25e2", 0, 125},
      {"15625027559", 0, 15625027559},
      {"110", 0, 110},
      {"1500m", 0, 2},
      // thousands of bytes
      {"16Gi", 3, 17179870},
      {"8063156Ki", 3, 8256672},
      {"30821896Ki", 3, 31561622},
      {"1000", 3, 1},
      {"1001", 3, 2},
      // beyond 64 bits: clamped
      {"1e30", 0, std::numeric_limits<int64_t>::max()},
      {"-1e30", 0, std::numeric_limits<int64_t>::min()},
      {"1e-30", 0, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Q(c.text).ScaledValue(c.exp10), c.want) << c.text << " in units of 10^" << c.exp10;
  }
}

TEST(K8sQuantityTest, RejectsWhatTheGrammarDoesNotAllow) {
  const std::vector<std::string> bad = {"",   "m",   ".",    "+",     "-",     "1.2.3", "1x",  "1 Mi", " 1",
                                        "1 ", "Mi",  "1e",   "1e+",   "1e1.5", "--1",   "+-1", "1KI",  "1ki",
                                        "1K", "1mi", "1Mi2", "1e3Mi", "0x10",  "1,5",   "1_0", "∞"};
  for (const auto& text : bad) {
    auto q = Quantity::Parse(text);
    ASSERT_FALSE(q.has_value()) << "accepted \"" << text << "\"";
    EXPECT_EQ(q.error().text(), "invalid quantity \"" + text + "\"");
  }
}

// Like the cluster's own parser: nothing that follows the grammar is refused. Beyond the 64-bit range a
// value gives the range's end; digits beyond those held round the value away from zero.
TEST(K8sQuantityTest, HugeValuesSaturateAndLongOnesRound) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const std::vector<ScaledCase> cases = {
      {"1e39", 0, kMax},
      {"1e39", 3, kMax},
      {"1e39", -3, kMax},
      {"-1e39", 0, kMin},
      {"1e40", 0, kMax},
      {"1e1000000000", -3, kMax},
      {"1e-1000000000", 0, 1},
      {"123456789012345678901234567890123456789012", 0, kMax},
      {"12345678901234567890123456789012345678", 3, kMax},
      {"999999999999999999999Ei", 0, kMax},
      {"9223372036854775807", 0, kMax},
      {"9223372036854775808", 0, kMax},
      {"-9223372036854775808", 0, kMin},
      {"-9223372036854775809", 0, kMin},
      {"9223372036854775807000m", 0, kMax},
      {"1234567890123456789.5Ki", 3, 1264197519486419753},
      {"0.1234567890123456789012345678901234567890123", -3, 124},
      {"0.1234567890123456789012345678901234567890123", 0, 1},
      {"1.000000000000000000000000000000000000000001", 0, 2},
      {"1.000000000000000000000000000000000000000000", 0, 1},
      {"0.000000000000000000000000000000000000000001", -9, 1},
      {"-0.000000000000000000000000000000000000000001", -9, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Q(c.text).ScaledValue(c.exp10), c.want) << c.text << " in units of 10^" << c.exp10;
  }
}

TEST(K8sQuantityTest, EqualValuesCompareEqualWhateverTheirSpelling) {
  EXPECT_EQ(Q("1k"), Q("1000"));
  EXPECT_EQ(Q("1e3"), Q("1000"));
  EXPECT_EQ(Q("1Ki"), Q("1024"));
  EXPECT_EQ(Q("0.5"), Q("500m"));
  EXPECT_EQ(Q("1.500"), Q("1500m"));
  EXPECT_EQ(Q("-0"), Q("0"));
  EXPECT_EQ(Q("0.000"), Quantity());
  EXPECT_FALSE(Q("1m") == Q("1u"));
}

struct SumCase {
  std::vector<std::string> terms;
  int exp10;
  int64_t want;
};

TEST(K8sQuantityTest, SumsAreExactAndRoundedOnlyAtTheEnd) {
  const std::vector<SumCase> cases = {
      {{"250m", "500m"}, -3, 750},
      {{"64Mi", "100M"}, 0, 167108864},
      {{"0.1", "0.2"}, 0, 1},  // exactly 0.3, rounded up once
      {{"0.1", "0.2", "-0.3"}, -9, 0},
      // Three 100 micro-cores are 0.3 millicores: one rounding gives 1, rounding each term would give 3.
      {{"100u", "100u", "100u"}, -3, 1},
      {{"1Gi", "50Mi", "1Gi", "50Mi"}, 0, 2252341248},
      {{"1.5Gi", "512Mi"}, 0, 2147483648},
      {{"1n", "1Ei"}, -9, std::numeric_limits<int64_t>::max()},
      {{"5", "-7"}, -3, -2000},
  };
  for (const auto& c : cases) {
    Quantity sum;
    for (const auto& t : c.terms) sum = sum.Add(Q(t));
    EXPECT_EQ(sum.ScaledValue(c.exp10), c.want) << ::testing::PrintToString(c.terms);
  }
}

TEST(K8sQuantityTest, SumsBeyondWhatIsHeldRoundAndSaturate) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const std::vector<SumCase> cases = {
      {{"1" + std::string(38, '0'), "1" + std::string(38, '0')}, 0, kMax},
      {{"1e39", "-1e39"}, 0, 0},
      {{"1e39", "1"}, 0, kMax},
      {{"1e39", "-1e39", "250m"}, -3, 250},
      // The tiny term is rounded away from zero at the 37th digit of the sum, never dropped.
      {{"1e30", "1n"}, -9, kMax},
      {{"1e20", "1e-30", "-1e20"}, 0, 1},
  };
  for (const auto& c : cases) {
    Quantity sum;
    for (const auto& t : c.terms) sum = sum.Add(Q(t));
    EXPECT_EQ(sum.ScaledValue(c.exp10), c.want) << ::testing::PrintToString(c.terms);
  }
}

}  // namespace
}  // namespace corvantis::k8s
