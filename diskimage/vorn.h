// vorn: attaches a disk image through the disk-image driver and lists the media it produced, or
// ejects a disk device. One procedural program, one file per step of a run. Every step answers a
// signed 32-bit status (0 for success); only the main routine ends the run.
#pragma once

#include <cstdint>

#include "platform/automount.h"
#include "platform/cf_objects.h"
#include "platform/iokit.h"

namespace vorn {

// Small statuses are errno numbers; I/O-kit codes pass through unchanged.
inline constexpr int kStatusNotRoot = 1;        // EPERM
inline constexpr int kStatusNoEntry = 2;        // ENOENT
inline constexpr int kStatusSerialization = 4;  // the request could not be written
inline constexpr int kStatusIO = 5;             // EIO
inline constexpr int kStatusNoMemory = 12;      // ENOMEM
inline constexpr int kStatusUsage = 22;         // EINVAL: message, usage text, exit status 1

// One run, owned by the main routine.
struct Run {
  const char* programName = "vorn";
  CFMutableDictionaryRef request = nullptr;  // the attach request
  const char* image = nullptr;
  const char* device = nullptr;
  bool help = false;  // "-help" or "-h": the run ends at once with 0
};

// The main routine: the exit status is the low eight bits of what it answers.
int main_routine(int argc, char** argv);

// Main routine's steps. parse_arguments names the program, makes the request and walks the
// arguments (it writes the usage text itself for "-help"); end_of_run releases what the run
// holds and answers the process's exit status.
int parse_arguments(int argc, char** argv, Run& run);
int check_root();
int dispatch(Run& run);
int end_of_run(Run& run, int status);
void usage(const char* programName);

// Attach options, written into the request during the argument loop. The "-encryption" step
// overwrites its argument in place before it checks it.
int set_nomount(CFMutableDictionaryRef request);
int set_drivekey(CFMutableDictionaryRef request, const char* parameter);
int set_encryption(CFMutableDictionaryRef request, char* parameter);
// A new NUL-terminated copy of the string in the encoding (free it), or null.
char* copy_cstring(CFStringRef string, CFStringEncoding encoding);

// Attach path, in order; each runs only when the one before answered 0.
int complete_request(CFMutableDictionaryRef request, const char* image);
int attach_through_driver(CFMutableDictionaryRef request);
int report_media();
// The lines of what the driver could not mount, once the attach is kept.
void print_mount_notice(const AutomountNotice& notice);

// Media discovery; media_matched has the matching-notification callback's signature.
void media_matched(void* refcon, io_iterator_t iterator);
CFComparisonResult compare_dev_entries(CFTypeRef a, CFTypeRef b, void* context);

// Eject path.
int eject_device(const char* device);

// Process-wide state: the attach's unique identifier (kept until the process ends), the media
// list of the report and whether any medium of this attach was seen.
extern CFStringRef unique_identifier;
extern CFMutableArrayRef media_list;
extern bool found_media;

}  // namespace vorn
