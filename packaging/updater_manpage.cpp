// Writes the program's manual page: the usage text the program prints for "-X 0 -h" (all of
// it), made by the very functions that print it, so that the page cannot say other than the
// program. The build runs this once the program's layers are built.
//   updater_manpage OUTPUT
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/qfVersion.h"
#include "updater/CommandLine.h"

namespace {

// Keeps the one line the banner shows.
class BannerCatcher final : public UpdaterDisplayInterface {
 public:
  void display_progress(bool) override {}
  void update_progress(double, const char*) override {}
  void update_spinner(bool, const char*) override {}
  void info_message(const char* text) override { banner = text; }
  void error_message(const char* text) override { banner = text; }

  std::string banner;
};

std::string Banner() {
  BannerCatcher display;
  UpdaterCommandLine::_display_banner(display);
  return display.banner;
}

// The whole usage, as the program writes it to standard error.
std::string Usage() {
  char* buffer = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&buffer, &size);
  if (!out) {
    std::perror("updater_manpage");
    std::exit(1);
  }
  UpdaterCommandLine::_display_usage(true, true, out);
  std::fclose(out);
  std::string text(buffer, size);
  std::free(buffer);
  return text;
}

// Text troff shows as it stands: its escape character, and the characters a terminal would
// otherwise get as typographic ones, written as escapes; a leading dot or quote would start a
// request.
std::string Literal(const std::string& text) {
  std::string out = text.empty() || (text[0] != '.' && text[0] != '\'') ? "" : "\\&";
  for (const char c : text) {
    switch (c) {
      case '\\':
        out += "\\e";
        break;
      case '-':
        out += "\\-";
        break;
      case '\'':
        out += "\\(aq";
        break;
      case '`':
        out += "\\(ga";
        break;
      case '~':
        out += "\\(ti";
        break;
      case '^':
        out += "\\(ha";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The usage in no-fill mode: each of its lines is a line of the page, its columns kept.
std::string Page() {
  std::string page = ".\\\" Written by updater_manpage from the program's usage text; not edited by hand.\n";
  page += ".TH UPDATER 1 \"\" \"Quillfern " QF_VERSION_TEXT "\" \"User Commands\"\n";
  page += ".SH NAME\nupdater \\- " + Literal(Banner()) + "\n";
  page += ".SH DESCRIPTION\n.nf\n";
  const std::string usage = Usage();
  for (size_t start = 0; start < usage.size();) {
    const size_t end = std::min(usage.find('\n', start), usage.size());
    page += Literal(usage.substr(start, end - start)) + "\n";
    start = end + 1;
  }
  page += ".fi\n";
  return page;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: updater_manpage OUTPUT\n");
    return 2;
  }
  const std::string page = Page();
  FILE* out = std::fopen(argv[1], "w");
  if (!out) {
    std::perror(argv[1]);
    return 1;
  }
  const bool written = std::fwrite(page.data(), 1, page.size(), out) == page.size();
  if (std::fclose(out) != 0 || !written) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
