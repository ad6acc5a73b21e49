// Compiled, never run, by the tests in CMakeLists.txt beside it: dropping a Status or an Error must not
// compile quietly. DROP selects what is dropped; without it everything is used and the file compiles.
#include "common/errors/error.h"

namespace corvantis {

Status Save(bool ok) {
  if (!ok) return Fail("cannot save");
  return {};
}
Error Why() { return Error("because"); }

int Use() {
#if defined(DROP_STATUS)
  Save(true);
#elif defined(DROP_ERROR)
  Why();
#endif
  (void)Save(false);  // the explicit discard compiles
  return Save(true) && !Why().text().empty() ? 0 : 1;
}

}  // namespace corvantis
