// The extension entry point: parses the host's options, sets up the platform services, creates
// the extension's principal class by the name its Info.plist gives, and serves the host's
// requests until the end of input. Returns the process's exit status.
#pragma once

int NSExtensionMain(int argc, char* argv[]);
