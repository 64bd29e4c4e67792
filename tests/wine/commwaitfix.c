// A DLL for running the Windows build under Wine 8: it makes WaitCommEvent
// report its completion to an I/O completion port, as Windows does.
//
// QSerialPort on Windows ties the port's handle to a completion port and
// waits there for WaitCommEvent, ReadFile and WriteFile to finish; it starts
// a read only once WaitCommEvent has reported a received byte. Wine 8.0
// finishes reads and writes through the completion port, but WaitCommEvent
// only sets the OVERLAPPED's event, and with no event (QSerialPort passes
// none) it even blocks the caller until a byte comes. So QSerialPort never
// reads anything under Wine 8.0.
//
// Loaded into the program before it runs (runwithfix.exe), this DLL points
// every module's imports of CreateIoCompletionPort, WaitCommEvent and
// CancelIo at wrappers: a wait on a handle tied to a completion port runs
// on a helper thread with an event of its own, and its result is posted to
// that port with the caller's OVERLAPPED, which is what Windows would have
// done. Nothing else changes, so the program's own code and Qt's DLLs run
// as shipped.
#include <windows.h>

typedef HANDLE(WINAPI *CreateIoCompletionPortFn)(HANDLE, HANDLE, ULONG_PTR, DWORD);
typedef BOOL(WINAPI *WaitCommEventFn)(HANDLE, LPDWORD, LPOVERLAPPED);
typedef BOOL(WINAPI *CancelIoFn)(HANDLE);

static CreateIoCompletionPortFn realCreateIoCompletionPort;
static WaitCommEventFn realWaitCommEvent;
static CancelIoFn realCancelIo;

// One serial handle tied to a completion port, and its wait in flight.
struct Tie {
    HANDLE file;
    HANDLE port;
    ULONG_PTR key;
    HANDLE helper; // the thread that waits for this handle's events
    HANDLE go;     // set when a wait is to start
    HANDLE idle;   // set while no wait is in flight
    LPDWORD mask;
    LPOVERLAPPED overlapped;
    volatile LONG cancelled;
    volatile LONG quit;
};

enum { kMaxTies = 64 };
static struct Tie ties[kMaxTies];
static CRITICAL_SECTION lock;

static void endHelper(struct Tie *tie);

static struct Tie *findTie(HANDLE file)
{
    for (int i = 0; i < kMaxTies; ++i)
        if (ties[i].file == file)
            return &ties[i];
    return NULL;
}

static HANDLE WINAPI fixCreateIoCompletionPort(HANDLE file, HANDLE existing, ULONG_PTR key, DWORD threads)
{
    HANDLE port = realCreateIoCompletionPort(file, existing, key, threads);
    if (port && file != INVALID_HANDLE_VALUE && GetFileType(file) == FILE_TYPE_CHAR) {
        EnterCriticalSection(&lock);
        struct Tie *tie = findTie(file);
        if (tie)
            endHelper(tie);
        else
            tie = findTie(NULL);
        if (tie) {
            ZeroMemory(tie, sizeof *tie);
            tie->file = file;
            tie->port = port;
            tie->key = key;
        }
        LeaveCriticalSection(&lock);
    }
    return port;
}

// One helper per handle, kept for the handle's life: a thread started for
// every wait would cost more than the wait itself under Wine.
static DWORD WINAPI waitHelper(LPVOID arg)
{
    struct Tie *tie = arg;
    OVERLAPPED own;
    ZeroMemory(&own, sizeof own);
    own.hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    for (;;) {
        WaitForSingleObject(tie->go, INFINITE);
        if (tie->quit)
            break;
        DWORD events = 0, count = 0;
        ResetEvent(own.hEvent);
        BOOL ok = realWaitCommEvent(tie->file, &events, &own);
        if (!ok && GetLastError() == ERROR_IO_PENDING)
            ok = GetOverlappedResult(tie->file, &own, &count, TRUE);
        if (!tie->cancelled) {
            *tie->mask = ok ? events : 0;
            // Windows leaves the NTSTATUS and the byte count in these two fields.
            tie->overlapped->Internal = ok ? 0 : (ULONG_PTR)0xC0000120L; // STATUS_CANCELLED
            tie->overlapped->InternalHigh = ok ? sizeof(DWORD) : 0;
            SetEvent(tie->idle);
            PostQueuedCompletionStatus(tie->port, ok ? sizeof(DWORD) : 0, tie->key, tie->overlapped);
        } else {
            SetEvent(tie->idle);
        }
    }
    CloseHandle(own.hEvent);
    return 0;
}

// Ends the helper without posting anything for a wait in flight: changing
// the wait mask makes Wine end the wait.
static void endHelper(struct Tie *tie)
{
    if (!tie->helper)
        return;
    InterlockedExchange(&tie->cancelled, 1);
    if (WaitForSingleObject(tie->idle, 0) != WAIT_OBJECT_0) {
        DWORD mask = 0;
        GetCommMask(tie->file, &mask);
        SetCommMask(tie->file, mask);
        WaitForSingleObject(tie->idle, 5000);
    }
    InterlockedExchange(&tie->quit, 1);
    SetEvent(tie->go);
    WaitForSingleObject(tie->helper, 5000);
    CloseHandle(tie->helper);
    CloseHandle(tie->go);
    CloseHandle(tie->idle);
}

static BOOL WINAPI fixWaitCommEvent(HANDLE file, LPDWORD mask, LPOVERLAPPED overlapped)
{
    EnterCriticalSection(&lock);
    struct Tie *tie = overlapped && !overlapped->hEvent ? findTie(file) : NULL;
    if (!tie) {
        LeaveCriticalSection(&lock);
        return realWaitCommEvent(file, mask, overlapped);
    }
    if (!tie->helper) {
        tie->go = CreateEventW(NULL, FALSE, FALSE, NULL);
        tie->idle = CreateEventW(NULL, TRUE, TRUE, NULL);
        tie->helper = CreateThread(NULL, 0, waitHelper, tie, 0, NULL);
    }
    // A new wait starts only after the previous one has completed (Qt waits
    // for its packet), so the helper is idle or about to be.
    WaitForSingleObject(tie->idle, INFINITE);
    ResetEvent(tie->idle);
    tie->mask = mask;
    tie->overlapped = overlapped;
    tie->cancelled = 0;
    overlapped->Internal = (ULONG_PTR)0x103L; // STATUS_PENDING
    SetEvent(tie->go);
    LeaveCriticalSection(&lock);
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
}

static BOOL WINAPI fixCancelIo(HANDLE file)
{
    EnterCriticalSection(&lock);
    struct Tie *tie = findTie(file);
    if (tie) {
        endHelper(tie);
        // The handle is about to be closed and its number may come back.
        ZeroMemory(tie, sizeof *tie);
    }
    LeaveCriticalSection(&lock);
    return realCancelIo(file);
}

static void patchImports(HMODULE module)
{
    BYTE *base = (BYTE *)module;
    IMAGE_DOS_HEADER *dos = (IMAGE_DOS_HEADER *)base;
    IMAGE_NT_HEADERS *nt = (IMAGE_NT_HEADERS *)(base + dos->e_lfanew);
    IMAGE_DATA_DIRECTORY dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (!dir.VirtualAddress)
        return;
    for (IMAGE_IMPORT_DESCRIPTOR *imp = (IMAGE_IMPORT_DESCRIPTOR *)(base + dir.VirtualAddress); imp->Name; ++imp) {
        for (IMAGE_THUNK_DATA *thunk = (IMAGE_THUNK_DATA *)(base + imp->FirstThunk); thunk->u1.Function; ++thunk) {
            void *to = NULL;
            if (thunk->u1.Function == (ULONG_PTR)realCreateIoCompletionPort)
                to = (void *)fixCreateIoCompletionPort;
            else if (thunk->u1.Function == (ULONG_PTR)realWaitCommEvent)
                to = (void *)fixWaitCommEvent;
            else if (thunk->u1.Function == (ULONG_PTR)realCancelIo)
                to = (void *)fixCancelIo;
            if (!to)
                continue;
            DWORD old;
            VirtualProtect(&thunk->u1.Function, sizeof(void *), PAGE_READWRITE, &old);
            thunk->u1.Function = (ULONG_PTR)to;
            VirtualProtect(&thunk->u1.Function, sizeof(void *), old, &old);
        }
    }
}

// Every module loaded so far: each image's first region in the address space.
static void patchLoadedModules(HMODULE self)
{
    HMODULE modules[512];
    int count = 0;
    HMODULE m = NULL;
    MEMORY_BASIC_INFORMATION info;
    for (BYTE *p = NULL; VirtualQuery(p, &info, sizeof info) == sizeof info && count < 512; p = (BYTE *)info.BaseAddress + info.RegionSize) {
        if (info.Type == MEM_IMAGE && info.AllocationBase == info.BaseAddress && info.State == MEM_COMMIT) {
            m = (HMODULE)info.AllocationBase;
            if (m != self)
                modules[count++] = m;
        }
        if ((ULONG_PTR)p > (ULONG_PTR)0x7fffffffffffULL)
            break;
    }
    for (int i = 0; i < count; ++i)
        patchImports(modules[i]);
}

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved)
{
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) {
        InitializeCriticalSection(&lock);
        // Our own imports of these resolve to what every other module's do.
        realCreateIoCompletionPort = CreateIoCompletionPort;
        realWaitCommEvent = WaitCommEvent;
        realCancelIo = CancelIo;
        patchLoadedModules(self);
    }
    return TRUE;
}
