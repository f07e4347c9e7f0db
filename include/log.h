// The log channel: every message of the test goes either to the log file on the
// log partition or, when that partition is not mounted, to standard output.
#pragma once

#include <cstdio>

inline constexpr char KESTFS_LOG_PATH[] = "/kestfs/kest_emmctest.log";

extern FILE* log_fp;          // log file stream, null when none is open
extern unsigned char log_on;  // 1: messages go to log_fp; 0: to standard output
// 1: in file mode each message also goes to standard output, as written to the file.
extern unsigned char log_tee;
extern char log_buf[100];  // each log-file message is formatted here

// Whether /proc/mounts names /kestfs; says nothing.
bool kestfs_mounted();
int ensure_mount_kestfs();
void open_log();
// The part of open_log() after the mount check: opens the log file and writes the run's
// first line to it, or leaves the channel in console mode. Prints nothing.
void open_log_file();
void log_msg(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_text(const char* log_form, const char* console_form);

// A fixed message: its log form is the console form plus one newline.
#define LOG_TEXT(console_form) log_text(console_form "\n", console_form)
