// libFuzzer target: Kubernetes quantities. Every text is parsed; one that parses is scaled to the units
// the agent uses, added to itself and to a fixed quantity, and must compare equal to a second parse.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/k8s/quantity.h"

using corvantis::k8s::Quantity;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto q = Quantity::Parse(text);
  if (!q) return 0;
  auto again = Quantity::Parse(text);
  if (!again || !(*again == *q)) std::abort();
  for (int exp10 : {-9, -3, 0, 3, 6}) (void)q->ScaledValue(exp10);
  const Quantity twice = q->Add(*q);
  (void)twice.ScaledValue(-3);
  (void)twice.ScaledValue(0);
  static const Quantity kMilli = *Quantity::Parse("250m");
  const Quantity sum = q->Add(kMilli);
  if (!(sum == kMilli.Add(*q))) std::abort();
  (void)sum.ScaledValue(-3);
  return 0;
}
