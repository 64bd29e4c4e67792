// The speed a tty runs at, custom speeds included. Kept apart because the
// kernel's termios2 header clashes with <termios.h>.
#pragma once

namespace simdevice {
int lineSpeedOf(int fd);
}
