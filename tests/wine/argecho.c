// argecho ARGS...: prints each argument on a line of its own, between < and
// >, as the C runtime split the command line (for runwithfix's test).
#include <stdio.h>
#include <wchar.h>

int wmain(int argc, wchar_t **argv)
{
    for (int i = 1; i < argc; ++i)
        wprintf(L"<%ls>\n", argv[i]);
    return 0;
}
