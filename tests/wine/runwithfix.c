// runwithfix DLL PROGRAM [ARGS...]: runs PROGRAM with DLL loaded into it
// before its own code runs, and exits with PROGRAM's exit code. The program
// shares this one's console and standard handles.
//
// The program is created suspended; a thread of ours in it loads the DLL
// (the loader finishes the program's imports first, so every DLL the program
// links is there for the DLL to see), then the program's main thread goes on.
#include <windows.h>
#include <wchar.h>

static void appendQuoted(wchar_t *out, size_t size, const wchar_t *arg)
{
    wcsncat(out, L" \"", size - wcslen(out) - 1);
    for (const wchar_t *c = arg; *c; ++c) {
        if (*c == L'"')
            wcsncat(out, L"\\", size - wcslen(out) - 1);
        wchar_t one[2] = {*c, 0};
        wcsncat(out, one, size - wcslen(out) - 1);
    }
    wcsncat(out, L"\"", size - wcslen(out) - 1);
}

int wmain(int argc, wchar_t **argv)
{
    if (argc < 3) {
        fwprintf(stderr, L"usage: runwithfix DLL PROGRAM [ARGS...]\n");
        return 120;
    }
    wchar_t dll[MAX_PATH];
    if (!GetFullPathNameW(argv[1], MAX_PATH, dll, NULL))
        return 121;
    static wchar_t command[32768];
    command[0] = 0;
    appendQuoted(command, 32768, argv[2]);
    for (int i = 3; i < argc; ++i)
        appendQuoted(command, 32768, argv[i]);

    STARTUPINFOW si;
    ZeroMemory(&si, sizeof si);
    si.cb = sizeof si;
    PROCESS_INFORMATION pi;
    if (!CreateProcessW(NULL, command + 1, NULL, NULL, TRUE, CREATE_SUSPENDED, NULL, NULL, &si, &pi)) {
        fwprintf(stderr, L"runwithfix: cannot start %ls (win error code: %lu)\n", argv[2], GetLastError());
        return 122;
    }
    const SIZE_T bytes = (wcslen(dll) + 1) * sizeof(wchar_t);
    void *remote = VirtualAllocEx(pi.hProcess, NULL, bytes, MEM_COMMIT, PAGE_READWRITE);
    HANDLE loader = NULL;
    if (remote && WriteProcessMemory(pi.hProcess, remote, dll, bytes, NULL))
        loader = CreateRemoteThread(pi.hProcess, NULL, 0,
                                    (LPTHREAD_START_ROUTINE)(void *)LoadLibraryW,
                                    remote, 0, NULL);
    DWORD loaded = 0;
    if (!loader || WaitForSingleObject(loader, 30000) != WAIT_OBJECT_0 || !GetExitCodeThread(loader, &loaded) || !loaded) {
        fwprintf(stderr, L"runwithfix: cannot load %ls into %ls\n", dll, argv[2]);
        TerminateProcess(pi.hProcess, 123);
        return 123;
    }
    CloseHandle(loader);
    ResumeThread(pi.hThread);
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    return (int)code;
}
