#include "simdevice_speed.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace simdevice {
int lineSpeedOf(int fd)
{
    termios2 t{};
    if (::ioctl(fd, TCGETS2, &t) != 0)
        return -1;
    return int(t.c_ospeed);
}
} // namespace simdevice
