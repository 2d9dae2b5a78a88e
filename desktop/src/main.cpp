// pelk_desktop: the desktop shell. It reads no command line of its own.
#include "shell/shell_main.h"

int main() { return pelk::shell_main(pelk::update::builtin_update_settings()); }
