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

// The helper thread of one tied handle, and the wait it runs. On the heap
// with a count of its holders (the tie, the helper, a WaitCommEvent call on
// its way): a wait that outlives the tie (the handle closed while Wine still
// waits) keeps the record until the helper has ended, and `guard` makes sure
// the helper never writes the caller's mask or OVERLAPPED once the wait was
// given up (the caller may have freed them by then).
struct Waiter {
    HANDLE file;
    HANDLE port;
    ULONG_PTR key;
    HANDLE thread;
    HANDLE go;   // set when a wait is to start, or the helper is to end
    HANDLE idle; // set while no wait is in flight
    CRITICAL_SECTION guard;
    LPDWORD mask;
    LPOVERLAPPED overlapped;
    BOOL cancelled; // under guard: the tie has ended, no result goes out
    volatile LONG quit;
    volatile LONG holders;
};

// One serial handle tied to a completion port.
struct Tie {
    HANDLE file;
    struct Waiter *waiter;
};

// How long a WaitCommEvent waits for the previous wait to have ended (Qt
// starts one only after the previous one's packet, so it never should).
enum { kIdleWaitMs = 5000 };

enum { kMaxTies = 64 };
static struct Tie ties[kMaxTies];
// Guards `ties`; never held while waiting.
static CRITICAL_SECTION lock;

static struct Tie *findTie(HANDLE file)
{
    for (int i = 0; i < kMaxTies; ++i)
        if (ties[i].file == file)
            return &ties[i];
    return NULL;
}

static void release(struct Waiter *w)
{
    if (InterlockedDecrement(&w->holders) != 0)
        return;
    CloseHandle(w->go);
    CloseHandle(w->idle);
    DeleteCriticalSection(&w->guard);
    HeapFree(GetProcessHeap(), 0, w);
}

// One helper per handle, kept for the handle's life: a thread started for
// every wait would cost more than the wait itself under Wine.
static DWORD WINAPI waitHelper(LPVOID arg)
{
    struct Waiter *w = arg;
    OVERLAPPED own;
    ZeroMemory(&own, sizeof own);
    own.hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    for (;;) {
        WaitForSingleObject(w->go, INFINITE);
        if (w->quit)
            break;
        DWORD events = 0, count = 0;
        ResetEvent(own.hEvent);
        BOOL ok = realWaitCommEvent(w->file, &events, &own);
        if (!ok && GetLastError() == ERROR_IO_PENDING)
            ok = GetOverlappedResult(w->file, &own, &count, TRUE);
        EnterCriticalSection(&w->guard);
        if (!w->cancelled) {
            *w->mask = ok ? events : 0;
            // Windows leaves the NTSTATUS and the byte count in these two fields.
            w->overlapped->Internal = ok ? 0 : (ULONG_PTR)0xC0000120L; // STATUS_CANCELLED
            w->overlapped->InternalHigh = ok ? sizeof(DWORD) : 0;
            PostQueuedCompletionStatus(w->port, ok ? sizeof(DWORD) : 0, w->key, w->overlapped);
        }
        SetEvent(w->idle);
        LeaveCriticalSection(&w->guard);
    }
    CloseHandle(own.hEvent);
    release(w);
    return 0;
}

static struct Waiter *startWaiter(HANDLE file, HANDLE port, ULONG_PTR key)
{
    struct Waiter *w = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof *w);
    if (!w)
        return NULL;
    w->file = file;
    w->port = port;
    w->key = key;
    InitializeCriticalSection(&w->guard);
    w->go = CreateEventW(NULL, FALSE, FALSE, NULL);
    w->idle = CreateEventW(NULL, TRUE, TRUE, NULL);
    w->holders = 2; // the tie and the helper
    w->thread = CreateThread(NULL, 0, waitHelper, w, 0, NULL);
    if (!w->go || !w->idle || !w->thread) {
        if (w->go)
            CloseHandle(w->go);
        if (w->idle)
            CloseHandle(w->idle);
        DeleteCriticalSection(&w->guard);
        HeapFree(GetProcessHeap(), 0, w);
        return NULL;
    }
    return w;
}

// Ends the tie's helper without posting anything for a wait in flight
// (changing the wait mask makes Wine end the wait), and without waiting for
// it: the helper lets its record go when it ends.
static void endWaiter(struct Tie *tie)
{
    struct Waiter *w = tie->waiter;
    if (!w)
        return;
    tie->waiter = NULL;
    EnterCriticalSection(&w->guard);
    w->cancelled = TRUE;
    LeaveCriticalSection(&w->guard);
    if (WaitForSingleObject(w->idle, 0) != WAIT_OBJECT_0) {
        DWORD mask = 0;
        GetCommMask(w->file, &mask);
        SetCommMask(w->file, mask);
    }
    InterlockedExchange(&w->quit, 1);
    SetEvent(w->go);
    CloseHandle(w->thread);
    release(w);
}

static HANDLE WINAPI fixCreateIoCompletionPort(HANDLE file, HANDLE existing, ULONG_PTR key, DWORD threads)
{
    HANDLE port = realCreateIoCompletionPort(file, existing, key, threads);
    if (port && file != INVALID_HANDLE_VALUE && GetFileType(file) == FILE_TYPE_CHAR) {
        EnterCriticalSection(&lock);
        struct Tie *tie = findTie(file);
        if (tie)
            endWaiter(tie);
        else
            tie = findTie(NULL);
        if (tie) {
            tie->file = file;
            tie->waiter = startWaiter(file, port, key);
            if (!tie->waiter)
                tie->file = NULL;
        }
        LeaveCriticalSection(&lock);
    }
    return port;
}

static BOOL WINAPI fixWaitCommEvent(HANDLE file, LPDWORD mask, LPOVERLAPPED overlapped)
{
    EnterCriticalSection(&lock);
    struct Tie *tie = overlapped && !overlapped->hEvent ? findTie(file) : NULL;
    struct Waiter *w = tie ? tie->waiter : NULL;
    if (w)
        InterlockedIncrement(&w->holders);
    LeaveCriticalSection(&lock);
    if (!w)
        return realWaitCommEvent(file, mask, overlapped);

    // A new wait starts only after the previous one has completed (Qt waits
    // for its packet), so the helper is idle or about to be.
    if (WaitForSingleObject(w->idle, kIdleWaitMs) != WAIT_OBJECT_0) {
        release(w);
        SetLastError(ERROR_BUSY);
        return FALSE;
    }
    EnterCriticalSection(&w->guard);
    const BOOL cancelled = w->cancelled;
    if (!cancelled) {
        ResetEvent(w->idle);
        w->mask = mask;
        w->overlapped = overlapped;
        overlapped->Internal = (ULONG_PTR)0x103L; // STATUS_PENDING
        SetEvent(w->go);
    }
    LeaveCriticalSection(&w->guard);
    release(w);
    SetLastError(cancelled ? ERROR_OPERATION_ABORTED : ERROR_IO_PENDING);
    return FALSE;
}

static BOOL WINAPI fixCancelIo(HANDLE file)
{
    EnterCriticalSection(&lock);
    struct Tie *tie = findTie(file);
    if (tie) {
        endWaiter(tie);
        // The handle is about to be closed and its number may come back.
        tie->file = NULL;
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
