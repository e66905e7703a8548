/*
 * Turns the updater's command line into a Parameters record. _get_params resets the record and
 * sets its defaults, then lets CSimpleOpt walk argv against g_rgOptions. Each option goes by its
 * id to one of three places: help, which returns at once; _command_option, which sets command
 * bits; or _parameter_option, which checks the value for its letter and stores it. A refused
 * option or value is shown on the display but does not stop the loop, so every error is reported
 * before the run returns 1. The numeric options share _read_digits, which rejects any non-digit
 * and any value above 32 bits.
 */
#include "updater/Parameters.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/aTransports.h"
#include "console/Log.h"
#include "console/UpdaterText.h"
#include "updateserver/UpdateServerRequest.h"

using namespace UpdaterCommandLine;

// Rows with SO_NONE take no value, and rows with SO_REQ_SEP take one after "=" or as the next
// argument. Matching is case-sensitive, and a unique strict prefix selects a row, so "-O" means
// "-OVERRIDE". "-d5" matches no row, because only "=" separates a value from the option.
const CSimpleOpt::SOption g_rgOptions[] = {
    {OPT_COMMAND, "-B", SO_NONE},        {OPT_COMMAND, "-L", SO_NONE},      {OPT_COMMAND, "-D", SO_NONE},
    {OPT_COMMAND, "-G", SO_NONE},        {OPT_COMMAND, "-I", SO_NONE},      {OPT_COMMAND, "-U", SO_NONE},
    {OPT_COMMAND, "-OVERRIDE", SO_NONE}, {OPT_COMMAND, "-N", SO_NONE},      {OPT_COMMAND, "-Y", SO_NONE},
    {OPT_COMMAND, "-C", SO_NONE},        {OPT_HELP, "-h", SO_NONE},         {OPT_HELP, "-H", SO_NONE},
    {OPT_PARAMETER, "-n", SO_NONE},      {OPT_PARAMETER, "-X", SO_REQ_SEP}, {OPT_PARAMETER, "-Z", SO_REQ_SEP},
    {OPT_PARAMETER, "-m", SO_REQ_SEP},   {OPT_PARAMETER, "-i", SO_REQ_SEP}, {OPT_PARAMETER, "-b", SO_REQ_SEP},
    {OPT_PARAMETER, "-d", SO_REQ_SEP},   {OPT_PARAMETER, "-t", SO_REQ_SEP}, {OPT_PARAMETER, "-f", SO_REQ_SEP},
    {OPT_PARAMETER, "-r", SO_REQ_SEP},   {OPT_PARAMETER, "-s", SO_REQ_SEP}, {OPT_PARAMETER, "-o", SO_REQ_SEP},
    {OPT_PARAMETER, "-e", SO_NONE},      {OPT_PARAMETER, "-l", SO_REQ_SEP}, {OPT_PARAMETER, "-k", SO_REQ_SEP},
    {OPT_PARAMETER, "-u", SO_REQ_SEP},   {OPT_HELP, "--help", SO_NONE},     SO_END_OF_OPTIONS,
};

namespace {

// Lower-case letters sit at indexes 16 to 21, and _read_digits maps them back to 10 to 15.
constexpr const char* kHexDigits = "0123456789ABCDEFabcdef";
constexpr const char* kDecimalDigits = "0123456789";

enum class Digits { value, other, tooLarge };

// Reads a text made only of the digits of base (empty counts as 0).
Digits _read_digits(const char* text, const char* digits, int base, uint32_t* value) {
  // strspn stops at the first character outside the digit set, so any other character, including a
  // sign or a space, refuses the whole text.
  if (text[std::strspn(text, digits)] != '\0') return Digits::other;
  uint64_t sum = 0;
  for (const char* c = text; *c; ++c) {
    const uint64_t index = static_cast<uint64_t>(std::strchr(kHexDigits, *c) - kHexDigits);
    // Example: hex "1f" gives 1, then 1*16 + (21-6) = 31.
    sum = sum * static_cast<uint64_t>(base) + (index >= 16 ? index - 6 : index);
    // Hex "100000000" reaches 2^32 at its ninth digit and is refused. Checking after every digit
    // keeps the 64-bit sum far from overflow.
    if (sum > UINT32_MAX) return Digits::tooLarge;
  }
  *value = static_cast<uint32_t>(sum);
  return Digits::value;
}

// A cut value would name another device or build, so a number too large counts as no number.
uint32_t _get_arg(const char* text, char** end, const char* digits, int base) {
  uint32_t value = 0;
  // 0 doubles as the failure value. Empty text, "0", text that is too large and text with a
  // non-digit all give 0, so callers refuse 0.
  if (!text || !end || _read_digits(text, digits, base, &value) != Digits::value) return 0;
  *end = const_cast<char*>(text + std::strlen(text));
  return value;
}

bool _starts_with(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

const char* _without_hex_prefix(const char* value, const char* logLine) {
  // Only one prefix is removed: "0x0x5" leaves "0x5", whose 'x' then fails the digit check.
  if (!_starts_with(value, "0x") && !_starts_with(value, "0X")) return value;
  Log::log(Log::DEBUG_Updater, "%s", logLine);
  return value + 2;
}

// "-d" and "-r": a serial number in hexadecimal, with or without "0x"; 0 fails.
bool _serial_option(UpdaterDisplayInterface& display, const char* value, const char* prefixLine,
                    const char* errorFormat, uint32_t* serial) {
  const char* digits = _without_hex_prefix(value, prefixLine);
  char* end = nullptr;
  *serial = _get_hex_arg(digits, &end);
  if (*serial != 0) return true;
  display.message(kError, errorFormat, digits);
  return false;
}

bool _transport_option(UpdaterDisplayInterface& display, const char* value, Parameters* parameters) {
  // Set before the value is checked, so a refused transport still counts as given.
  parameters->transportGiven = true;
  // Prefix matching: "TCP" and "TCPIP" both give TCPIP, and "USB2" gives USB. "usb" is refused
  // because the match is case-sensitive.
  if (_starts_with(value, "USB")) {
    parameters->transport = USB;
  } else if (_starts_with(value, "TCP")) {
    parameters->transport = TCPIP;
  } else if (_starts_with(value, "RECOVER")) {
    parameters->transport = TRANSPORT_RECOVER;
  } else {
    display.message(kError, "Invalid transport type:[%s]\nMust be one of the following: USB, TCPIP, RECOVER", value);
    parameters->transport = UNSPECIFIED;
    return false;
  }
  return true;
}

// "-b": a decimal build number, at least 1. Anything else would install another build than the
// one asked for (the newest), so it is refused.
bool _build_option(UpdaterDisplayInterface& display, const char* value, Parameters* parameters) {
  char* end = nullptr;
  // An empty value skips the parse and is refused. "0012" gives 12 and is stored as "12".
  const uint32_t build = *value ? _get_int_arg(value, &end) : 0;
  if (build == 0) {
    display.message(kError, "Invalid build number obtained from argument [%s]", value);
    return false;
  }
  parameters->build = std::to_string(build);
  return true;
}

bool _baud_option(UpdaterDisplayInterface& display, const char* value, Parameters* parameters) {
  char* end = nullptr;
  const uint32_t rate = *value ? _get_int_arg(value, &end) : 0;
  // A rate is accepted only when aSerial_BaudIndex gives a non-negative index.
  if (aSerial_BaudIndex(rate) >= 0) {
    parameters->baudRate = rate;
    return true;
  }
  display.message(kError, "Invalid value for option -o: [%s]; the baud rate must be one of %s", value,
                  baud_rate_list().c_str());
  return false;
}

bool _has_blank_or_control(const char* text) {
  for (const char* c = text; *c; ++c)
    if (static_cast<unsigned char>(*c) <= ' ' || *c == 0x7f) return true;
  return false;
}

// "-u": an http or https URL, or a host with an optional port and path (taken as http).
bool _url_is_usable(const char* value) {
  if (!*value || _has_blank_or_control(value)) return false;
  const char* scheme = std::strstr(value, "://");
  if (scheme && !_starts_with(value, "http://") && !_starts_with(value, "https://")) return false;
  const char* host = scheme ? scheme + 3 : value;
  return *host != '\0' && *host != '/' && *host != ':';
}

// A text value that may be anything but empty (a path or a port name).
bool _text_option(UpdaterDisplayInterface& display, const char* option, const char* value, std::string* field) {
  if (!*value) {
    display.message(kError, "Invalid value for option %s: [%s]; it must not be empty", option, value);
    return false;
  }
  *field = value;
  return true;
}

bool _url_option(UpdaterDisplayInterface& display, const char* value, Parameters* parameters) {
  if (!_url_is_usable(value)) {
    display.message(kError, "Invalid value for option -u: [%s]; give the update server as http://host[:port]/path",
                    value);
    return false;
  }
  parameters->serverUrl = value;
  return true;
}

// An option that the parser left without a value.
void _show_missing_value(UpdaterDisplayInterface& display, const CSimpleOpt& options) {
  // Example: in "-d -U", "-d" is refused and "-U" is then read as the next option.
  if (const char* next = options.RefusedArg()) {
    display.message(kError, "Missing value for option %s: the next argument [%s] is an option", options.OptionText(),
                    next);
  } else {
    display.message(kError, "Missing value for option %s", options.OptionText());
  }
}

// The single-letter options that take no value, written together after one hyphen ("-DU").
bool _is_clump(const char* typed) {
  // A clump needs one hyphen and at least two letters, and each letter must be a one-letter
  // SO_NONE row. So "-DU" and "-en" count, but "-Dx" does not.
  if (typed[0] != '-' || typed[1] == '\0' || typed[1] == '-' || typed[2] == '\0') return false;
  for (const char* letter = typed + 1; *letter; ++letter) {
    bool known = false;
    for (const CSimpleOpt::SOption* row = g_rgOptions; row->nId >= 0 && !known; ++row)
      known = row->nArgType == SO_NONE && row->pszArg[0] == '-' && row->pszArg[1] == *letter && !row->pszArg[2];
    if (!known) return false;
  }
  return true;
}

std::string _unclumped(const char* typed) {
  std::string options;
  for (const char* letter = typed + 1; *letter; ++letter)
    options += std::string(options.empty() ? "-" : " -") + *letter;
  return options;
}

// Says why the parser refused the option it just read; a refused option ends the run, as what
// was meant by it cannot be told (a mistyped "-b" would install the newest build instead).
void _show_refused_option(UpdaterDisplayInterface& display, const CSimpleOpt& options) {
  const char* typed = options.OptionText();
  // OptionText is the typed argument when lookup failed, including any "=value", and the row's
  // text once a row matched.
  switch (options.LastError()) {
    case SO_OPT_MULTIPLE:
      display.message(kError, "Ambiguous option [%s]: it begins the names of several options", typed);
      return;
    case SO_ARG_INVALID:
      display.message(kError, "Option %s takes no value", typed);
      return;
    case SO_ARG_MISSING:
    case SO_ARG_INVALID_DATA:
      _show_missing_value(display, options);
      return;
    default:
      if (_is_clump(typed))
        display.message(kError, "Unrecognised option [%s]: options are given one by one, as %s", typed,
                        _unclumped(typed).c_str());
      else display.message(kError, "Unrecognised option [%s]", typed);
      return;
  }
}

// Words that are no option and no option's value: the parser moved them behind the options.
bool _refuse_stray_words(UpdaterDisplayInterface& display, const CSimpleOpt& options, int argc, char** argv) {
  // After Next returned false, the FileCount words stand last in argv. Example: in "-e yes", "yes"
  // is no value of "-e" and is reported.
  for (int i = argc - options.FileCount(); i < argc; ++i)
    display.message(kError, "Unexpected argument [%s]: it is no option and no option's value", argv[i]);
  return options.FileCount() == 0;
}

void _log_mask_option(UpdaterDisplayInterface& display, const char* value, Parameters* parameters) {
  parameters->logMaskGiven = true;
  // strtoul with base 16 itself skips the "0x" prefix; any other text is read in decimal.
  const bool hex = _starts_with(value, "0x") || _starts_with(value, "0X");
  char* rest = nullptr;
  errno = 0;
  parameters->logMask = static_cast<uint32_t>(std::strtoul(value, &rest, hex ? 16 : 10));
  // Example: "-X 12abc" stores 12 and reports "abc". The parse does not fail, but the package is
  // not activated. An empty value leaves rest at its start and activates mask 0.
  if (*rest != '\0') {
    display.message(kError, "Invalid format for \"%s\" parameter, unprocessed characters [%s]", "-X", rest);
    return;
  }
  Log::ActivatePackage(parameters->logMask);
}

bool _command_option(UpdaterDisplayInterface& display, const char* text, Parameters* parameters) {
  if (std::strcmp(text, "-OVERRIDE") == 0) {
    parameters->override = true;
    return true;
  }
  // Bits are ORed, so several commands can stand together and a repeated one changes nothing.
  // Letters without a case are reported and fail.
  switch (text[1]) {
    case 'B':
      parameters->commands.Set(CMD_LIST_BUILDS);
      return true;
    case 'C':
      parameters->commands.Set(CMD_CHECK);
      return true;
    case 'D':
      parameters->commands.Set(CMD_DISCOVER);
      return true;
    case 'G':
      parameters->commands.Set(CMD_GET);
      return true;
    case 'I':
      parameters->commands.Set(CMD_INFO);
      return true;
    case 'L':
      parameters->commands.Set(CMD_LIST_LOCAL);
      return true;
    case 'N':
      parameters->commands.Set(CMD_FINGERPRINT);
      return true;
    case 'U':
      parameters->commands.Set(CMD_UPDATE);
      return true;
    default:
      display.message(kError, "Unhandled command: [%s]", text);
      return false;
  }
}

// One parameter option (id OPT_PARAMETER); false when its value is refused.
bool _parameter_option(UpdaterDisplayInterface& display, char option, const char* value, Parameters* parameters) {
  // value is null for "-e" and "-n", the SO_NONE rows, so only the value-taking letters read it.
  switch (option) {
    case 'X':
      _log_mask_option(display, value, parameters);
      return true;
    case 'Z':
      parameters->commands.Set(CMD_Z);
      return true;
    case 'm':
      // Only a value starting with '1' or "true" turns this on; "-m 0" or "-m yes" turns it off.
      parameters->ueiBytes = value[0] == '1' || _starts_with(value, "true");
      return true;
    case 'b':
      return _build_option(display, value, parameters);
    case 'd':
      return _serial_option(display, value, "Discarding '0x' serial number prefix\n",
                            "Invalid serial number obtained from argument [%s]", &parameters->serialNumber);
    case 'r':
      return _serial_option(display, value, "Discarding '0x' router serial number prefix\n",
                            "Invalid router serial number obtained from argument [%s]",
                            &parameters->routerSerialNumber);
    case 't':
      return _transport_option(display, value, parameters);
    case 'o':
      return _baud_option(display, value, parameters);
    case 'i':
      return _text_option(display, "-i", value, &parameters->storeDir);
    case 'f':
      return _text_option(display, "-f", value, &parameters->birdFile);
    case 's':
      return _text_option(display, "-s", value, &parameters->serialPort);
    case 'u':
      return _url_option(display, value, parameters);
    case 'l':
      parameters->logMessage = value;
      return true;
    case 'k':
      parameters->logFile = value;
      return true;
    case 'e':
      parameters->echo = true;
      return true;
    case 'n':
      parameters->flagN = true;
      return true;
    default:
      return true;
  }
}

void _log_arguments(const Parameters& parameters, int argc, char** argv) {
  Log::log(Log::DEBUG_APP, "\nApplication parameters:[%s]\n", parameters.appName.c_str());
  // By now argv is reordered, so the options are logged first, then the stray words; a null entry
  // is logged empty.
  for (int i = 0; i < argc; ++i) Log::log(Log::DEBUG_APP, "\t[%s]\n", argv[i] ? argv[i] : "");
}

}  // namespace

uint32_t UpdaterCommandLine::_get_hex_arg(const char* text, char** end) { return _get_arg(text, end, kHexDigits, 16); }
uint32_t UpdaterCommandLine::_get_int_arg(const char* text, char** end) {
  return _get_arg(text, end, kDecimalDigits, 10);
}

// Example: "/usr/bin/upd" gives "upd". A path ending in a separator names nothing, so "updater" is
// used.
std::string UpdaterCommandLine::_program_name(const char* argv0) {
  if (!argv0) return "updater";
  const char* name = argv0;
  for (const char* c = argv0; *c; ++c)
    if (*c == '/' || *c == '\\') name = c + 1;
  return *name ? name : "updater";
}

int UpdaterCommandLine::_validate_params(Parameters*) { return 0; }

int UpdaterCommandLine::_get_params(UpdaterDisplayInterface& display, int argc, char** argv, Parameters* parameters) {
  *parameters = Parameters{};
  // These replace the zero and empty member defaults; the other fields keep them.
  parameters->baudRate = 115200;
  parameters->serverUrl = UpdateServerRequest::default_url;
  parameters->logFile = "Updater.log";
  parameters->appName = _program_name(argc > 0 ? argv[0] : nullptr);

  bool failed = false;
  CSimpleOpt options(argc, argv, g_rgOptions, 0);
  while (options.Next()) {
    if (options.LastError() != SO_SUCCESS) {
      _show_refused_option(display, options);
      failed = true;
      continue;
    }
    const char* text = options.OptionText();
    switch (options.OptionId()) {
      case OPT_HELP:
        parameters->commands.Set(CMD_HELP);
        parameters->helpGiven = true;
        // Options after help are not read, stray words are not refused and the arguments are not
        // logged.
        return 0;
      case OPT_COMMAND:
        // The handler is called before failed is tested, so each later option is still checked and
        // reported after an earlier failure.
        failed = !_command_option(display, text, parameters) || failed;
        break;
      default:
        // text is the row's text here, so text[1] is its letter even for "-d=5", whose OptionArg
        // is "5".
        failed = !_parameter_option(display, text[1], options.OptionArg(), parameters) || failed;
        break;
    }
  }
  failed = !_refuse_stray_words(display, options, argc, argv) || failed;
  // Logged whether or not the parse failed.
  _log_arguments(*parameters, argc, argv);
  if (failed) return 1;
  return UpdaterCommandLine::_validate_params(parameters);
}
