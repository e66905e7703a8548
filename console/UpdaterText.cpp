/*
 * Builds texts the operations share from the wall clock and the serial rate table.
 */
#include "console/UpdaterText.h"

#include <ctime>

#include "common/aTransports.h"

std::string date_text() {
  const time_t now = time(nullptr);
  char text[64] = "";
  if (ctime_r(&now, text) == nullptr) return "";
  std::string date(text);
  // ctime_r ends its text with a newline, which pop_back drops.
  if (!date.empty()) date.pop_back();
  return date;
}

std::string baud_rate_list() {
  std::string list;
  for (const uint32_t rate : aSERIAL_BAUD_RATES) list += (list.empty() ? "" : ", ") + std::to_string(rate);
  return list;
}
