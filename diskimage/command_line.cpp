// The main routine: argument loop, root check, dispatch between attach and eject, end of run.
#include <err.h>
#include <errno.h>
#include <libgen.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "diskimage/vorn.h"

namespace vorn {

namespace {

bool is_option(const char* argument, const char* name) {
  return strcasecmp(argument, name) == 0;
}

}  // namespace

void usage(const char* programName) {
  // Standard error is unbuffered: the text is put together first and goes out in one write.
  std::string text = FormatString("Usage:\t%s [options] <image>\n", programName);
  text += FormatString("\t%s -e <device>\n", programName);
  text += FormatString("\t%s -help\n", programName);
  text += "\toptions:\n";
  text += "\t    -nomount\n";
  text += "\t    -drivekey <key>=<value>\n";
  text += "\t    -encryption <encryption-key+hmacsha1-key>\n";
  std::fputs(text.c_str(), stderr);
}

int parse_arguments(int argc, char** argv, Run& run) {
  // Without even argv[0] the run is that of "vorn" alone, rather than a read past the vector;
  // an empty one (what Linux makes of an empty vector) names no program either.
  if (argc >= 1 && argv != nullptr && argv[0] != nullptr && argv[0][0] != '\0')
    run.programName = basename(argv[0]);
  // warn and warnx begin their lines with this name.
  program_invocation_short_name = const_cast<char*>(run.programName);
  if (argc < 2 || argv == nullptr) {
    warnx("no image specified");
    return kStatusUsage;
  }

  run.request = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                          &kCFTypeDictionaryValueCallBacks);
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    if (is_option(argument, "-help") || is_option(argument, "-h")) {
      usage(run.programName);
      run.help = true;
      return 0;
    }
    if (is_option(argument, "-e")) {
      if (i + 1 >= argc || argv[i + 1][0] == '-') {
        warnx("you must specify a device to eject");
        return kStatusUsage;
      }
      // The device ends the loop: what follows it is not looked at.
      run.device = argv[i + 1];
      return 0;
    }
    if (is_option(argument, "-shadow")) {
      warnx("-shadow option not supported");
      return kStatusUsage;
    }
    if (is_option(argument, "-nomount")) {
      set_nomount(run.request);
      continue;
    }
    if (is_option(argument, "-drivekey")) {
      if (i + 1 >= argc) {
        warnx("missing -drivekey parameter");
        return kStatusUsage;
      }
      int status = set_drivekey(run.request, argv[++i]);
      if (status != 0) return status;
      continue;
    }
    if (is_option(argument, "-encryption")) {
      if (i + 1 >= argc) {
        warnx("missing <encryption-key+hmacsha1-key> parameter");
        return kStatusUsage;
      }
      int status = set_encryption(run.request, argv[++i]);
      if (status != 0) return status;
      continue;
    }
    if (argument[0] == '-') {
      warnx("unknown option \"%s\"", argument);
      return kStatusUsage;
    }
    if (run.image != nullptr) {
      warnx("only one image may be specified");
      return kStatusUsage;
    }
    run.image = argument;
  }
  return 0;
}

int check_root() {
  if (geteuid() != 0) {
    warnx("must be run by root");
    return kStatusNotRoot;
  }
  return 0;
}

int dispatch(Run& run) {
  if (run.device != nullptr) return eject_device(run.device);
  if (run.image == nullptr) {
    warnx("no image specified");
    return kStatusUsage;
  }
  int status = complete_request(run.request, run.image);
  if (status == 0) status = attach_through_driver(run.request);
  if (status == 0) status = report_media();
  return status;
}

int end_of_run(Run& run, int status) {
  if (media_list != nullptr) {
    CFRelease(media_list);
    media_list = nullptr;
  }
  if (run.request != nullptr) {
    CFRelease(run.request);
    run.request = nullptr;
  }
  if (status == kStatusUsage) {
    usage(run.programName);
    return 1;
  }
  return status;
}

int main_routine(int argc, char** argv) {
  Run run;
  int status = parse_arguments(argc, argv, run);
  if (run.help) {
    // Nothing else runs after the help text; the request goes with the process.
    CFRelease(run.request);
    return 0;
  }
  if (status == 0) status = check_root();
  if (status == 0) status = dispatch(run);
  return end_of_run(run, status);
}

}  // namespace vorn
