/* Settings roots that cannot be made, through the C interface: below a regular file, inside
   /proc, the default root of a user whose home folder cannot be made, and the fallback in
   the temporary folder (no HOME) where another user planted a world-writable folder, which
   must stay empty. Each case runs
   in a child forked before the library is touched, so the log starts (or fails to) in it:
   - the log cannot start: every export answers its status, the process lives on, and
     stderr names the folder once;
   - the log started under a usable root before the root went bad: the same statuses, and
     the log names the folder;
   - the log cannot start, then the root is usable again: a simulated connection runs its
     threads with that log, acquires a block and disconnects.
   Exit code names the failed case. Run under a settings root of its own. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wchar.h>

#include "kvx_api.h"

enum Mode { kLogCannotStart, kLogStartedBefore, kThreadsWithoutLog };

struct Row {
    const char* name;
    char root[600]; /* KVX_ROOT, or empty: the default root from HOME */
    char home[600];    /* HOME, or empty: the fallback in TMPDIR */
    char tmpdir[600];
    char folder[600]; /* the folder that cannot be made */
};

static char gGoodRoot[400];
static wchar_t gReplayFile[600];

static void applyRow(const struct Row* row)
{
    if (row->root[0] != '\0') {
        setenv("KVX_ROOT", row->root, 1);
    } else {
        unsetenv("KVX_ROOT");
        unsetenv("XDG_STATE_HOME");
        if (row->home[0] != '\0') {
            setenv("HOME", row->home, 1);
        } else {
            unsetenv("HOME");
            setenv("TMPDIR", row->tmpdir, 1);
        }
    }
}

#define EXPECT(cond)                                                                                                   \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            printf("  line %d: %s\n", __LINE__, #cond);                                                                \
            failed = 1;                                                                                                \
        }                                                                                                              \
    } while (0)

/* The main exports under the unusable root; 0 when each answered as it should. */
static int callExports(const struct Row* row, int logRuns)
{
    int failed = 0;
    int count = -1;
    int ids[DEVSRCH_MAX_NUM_DEVICES];
    char serial[DEVSRCH_MAX_NUM_DEVICES][DEVSRCH_SERIAL_MAX_STRLEN];
    char type[DEVSRCH_MAX_NUM_DEVICES][DEVSRCH_TYPE_MAX_STRLEN];
    EXPECT(DEVICE_Search(&count, ids, serial, type) == errorSystemAppDataDirectory);
    EXPECT(count == 0);
    EXPECT(DEVICE_Connect(0) == errorSystemAppDataDirectory);
    EXPECT(SetSimMode() == errorSystemAppDataDirectory);
    EXPECT(PLAYBACK_OpenDiskFile(gReplayFile, 0, 100, 0.0, false, false) == errorSystemAppDataDirectory);
    EXPECT(CONFIG_SetCenterFreq(1e9) == errorNotConnected);
    EXPECT(DEVICE_Run() == errorNotConnected);
    EXPECT(IQBLK_AcquireIQData() == errorNotConnected);
    DumpMemoryLog();
    char last[300] = "";
    EXPECT(GetLogStats(NULL, NULL, last, (int32_t)sizeof last, NULL) == (logRuns != 0));
    if (logRuns) {
        static char text[1 << 20];
        char needle[700];
        snprintf(needle, sizeof needle, "cannot create folder %s", row->folder);
        DumpLogData(text, (int32_t)sizeof text);
        EXPECT(strstr(text, needle) != NULL);
    }
    EXPECT(DEVICE_Disconnect() == noError);
    return failed;
}

/* A simulated connection with the root usable again, its log never started. */
static int runWithoutLog(void)
{
    int failed = 0;
    setenv("KVX_ROOT", gGoodRoot, 1);
    EXPECT(SetSimMode() == noError);
    EXPECT(CONFIG_SetCenterFreq(1e9) == noError);
    EXPECT(IQBLK_SetIQRecordLength(1024) == noError);
    EXPECT(IQBLK_AcquireIQData() == noError);
    bool ready = false;
    for (int i = 0; i < 100 && !ready; ++i)
        EXPECT(IQBLK_WaitForIQDataReady(100, &ready) == noError);
    EXPECT(ready);
    EXPECT(DEVICE_Disconnect() == noError);
    return failed;
}

static void child(const struct Row* row, enum Mode mode)
{
    if (mode == kLogStartedBefore)
        (void)GetCurrentLogMask(); /* the log starts under the usable root */
    applyRow(row);
    int failed;
    if (mode == kThreadsWithoutLog) {
        (void)GetCurrentLogMask(); /* the log cannot start */
        failed = runWithoutLog();
    } else {
        failed = callExports(row, mode == kLogStartedBefore);
    }
    fflush(stdout);
    _exit(failed);
}

static int occurrences(const char* text, const char* needle)
{
    int n = 0;
    for (const char* at = strstr(text, needle); at != NULL; at = strstr(at + 1, needle))
        ++n;
    return n;
}

/* One case in a child; 0 when it lived, answered as it should and said what it should. */
static int runCase(const struct Row* row, enum Mode mode)
{
    int err[2];
    if (pipe(err) != 0)
        return 1;
    fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0)
        return 1;
    if (pid == 0) {
        close(err[0]);
        dup2(err[1], 2);
        close(err[1]);
        child(row, mode);
    }
    close(err[1]);
    static char text[1 << 16];
    size_t used = 0;
    ssize_t got;
    while ((got = read(err[0], text + used, sizeof text - 1 - used)) > 0)
        used += (size_t)got;
    text[used] = '\0';
    close(err[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return 1;
    int failed = 0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        printf("  ended with %s %d\n", WIFEXITED(status) ? "exit code" : "signal",
               WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
        failed = 1;
    }
    char needle[700];
    snprintf(needle, sizeof needle, "cannot create folder %s", row->folder);
    const int notices = occurrences(text, "the log cannot start");
    if (mode == kLogStartedBefore ? notices != 0 : notices != 1 || occurrences(text, needle) != 1) {
        printf("  stderr does not name %s once:\n%s\n", row->folder, text);
        failed = 1;
    }
    return failed;
}

int main(void)
{
    const char* given = getenv("KVX_ROOT");
    if (given == NULL || *given == '\0' || strlen(given) >= sizeof gGoodRoot - 100) {
        fprintf(stderr, "run under a settings root of its own (kvx_run_in_root)\n");
        return 2;
    }
    strcpy(gGoodRoot, given);
    char aFile[512];
    snprintf(aFile, sizeof aFile, "%s/a-file", gGoodRoot);
    FILE* f = fopen(aFile, "w");
    if (f == NULL || fputs("not a folder\n", f) < 0 || fclose(f) != 0)
        return 3;
    swprintf(gReplayFile, sizeof gReplayFile / sizeof gReplayFile[0], L"%s", aFile);

    struct Row rows[4] = {{"below a regular file", "", "", "", ""},
                          {"inside /proc", "", "", "", ""},
                          {"no home folder", "", "", "", ""},
                          {"planted in the temporary folder", "", "", "", ""}};
    snprintf(rows[0].root, sizeof rows[0].root, "%s/root", aFile);
    strcpy(rows[0].folder, rows[0].root);
    snprintf(rows[1].root, sizeof rows[1].root, "/proc/kvx-settings-root-%d", (int)getpid());
    strcpy(rows[1].folder, rows[1].root);
    snprintf(rows[2].home, sizeof rows[2].home, "%s/home", aFile);
    strcpy(rows[2].folder, rows[2].home);
    snprintf(rows[3].tmpdir, sizeof rows[3].tmpdir, "%s/tmp", gGoodRoot);
    snprintf(rows[3].folder, sizeof rows[3].folder, "%s/tmp/kvx-%d", gGoodRoot, (int)getuid());
    if (mkdir(rows[3].tmpdir, 0700) != 0 || mkdir(rows[3].folder, 0700) != 0 || chmod(rows[3].folder, 0777) != 0)
        return 3;

    static const char* const modeNames[] = {"log cannot start", "log started before", "threads without a log"};
    int failures = 0;
    for (int r = 0; r < 4; ++r) {
        for (int m = kLogCannotStart; m <= kThreadsWithoutLog; ++m) {
            if (m == kThreadsWithoutLog && r != 0)
                continue;
            printf("%s, %s\n", rows[r].name, modeNames[m]);
            if (runCase(&rows[r], (enum Mode)m) != 0)
                ++failures;
        }
    }
    if (rmdir(rows[3].folder) != 0) {
        printf("something was written into the planted folder %s\n", rows[3].folder);
        ++failures;
    }
    if (failures != 0) {
        printf("%d cases failed\n", failures);
        return 1;
    }
    puts("ok");
    return 0;
}
