/*
 * Only token is filled, with random_token(); every other field keeps its default.
 */
#include "sessions/session.h"

#include "base/random.h"

namespace pelk {

Session Session::make() {
  Session s;
  s.token = random_token();
  return s;
}

}  // namespace pelk
