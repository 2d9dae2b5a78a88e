// The desktop program as the update tests run it: the release source, which
// the shipped program takes from its build alone, comes from
// PELK_TEST_UPDATE_PUBKEY, PELK_TEST_UPDATE_ENDPOINT and PELK_TEST_UPDATE_CA.
#include "base/process.h"
#include "shell/shell_main.h"

int main() {
  auto env = [](const char* name) { return pelk::utf8_env(name).value_or(""); };
  return pelk::shell_main(
      {env("PELK_TEST_UPDATE_PUBKEY"), env("PELK_TEST_UPDATE_ENDPOINT"), env("PELK_TEST_UPDATE_CA")});
}
