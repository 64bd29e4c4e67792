// runwithfix DLL PROGRAM [ARGS...]: runs PROGRAM with DLL loaded into it
// before its own code runs, and exits with PROGRAM's exit code. The program
// shares this one's console and standard handles.
//
// The program is created suspended; a thread of ours in it loads the DLL
// (the loader finishes the program's imports first, so every DLL the program
// links is there for the DLL to see), then the program's main thread goes on.
#include <windows.h>
#include <psapi.h>
#include <wchar.h>

static void appendChars(wchar_t *out, size_t size, wchar_t c, size_t count)
{
    size_t at = wcslen(out);
    for (; count > 0 && at + 1 < size; --count)
        out[at++] = c;
    out[at] = 0;
}

// One argument in double quotes, as the program's C runtime splits its
// command line again: backslashes are literal, except before a quote, where
// each of them must be doubled and the quote escaped. So `C:\dir\` is
// written "C:\dir\\", and `a\"b` is written "a\\\"b".
static void appendQuoted(wchar_t *out, size_t size, const wchar_t *arg)
{
    appendChars(out, size, L' ', 1);
    appendChars(out, size, L'"', 1);
    for (const wchar_t *c = arg;; ++c) {
        size_t backslashes = 0;
        while (*c == L'\\') {
            ++backslashes;
            ++c;
        }
        if (*c == 0) {
            // Before the closing quote.
            appendChars(out, size, L'\\', backslashes * 2);
            break;
        }
        if (*c == L'"') {
            appendChars(out, size, L'\\', backslashes * 2 + 1);
        } else {
            appendChars(out, size, L'\\', backslashes);
        }
        appendChars(out, size, *c, 1);
    }
    appendChars(out, size, L'"', 1);
}

// Whether the module at `path` is loaded into `process`. The loader thread's
// exit code can't say: it holds only the low 32 bits of the module's
// address, which are 0 for a module loaded at a multiple of 4 GiB.
static BOOL hasModule(HANDLE process, const wchar_t *path)
{
    HMODULE modules[1024];
    DWORD bytes = 0;
    if (!EnumProcessModulesEx(process, modules, sizeof modules, &bytes, LIST_MODULES_ALL))
        return FALSE;
    const DWORD count = bytes / sizeof(HMODULE) < 1024 ? bytes / sizeof(HMODULE) : 1024;
    for (DWORD i = 0; i < count; ++i) {
        wchar_t name[MAX_PATH];
        if (GetModuleFileNameExW(process, modules[i], name, MAX_PATH) && _wcsicmp(name, path) == 0)
            return TRUE;
    }
    return FALSE;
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
    if (!loader || WaitForSingleObject(loader, 30000) != WAIT_OBJECT_0 || !hasModule(pi.hProcess, dll)) {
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
