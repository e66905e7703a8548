// Texts the updater's operations share: the date recorded with a download or a transfer, and
// the serial rates a port may be given.
#pragma once

#include <cstdint>
#include <string>

// The ctime text of now without its line end.
std::string date_text();

// The rates of the serial rate table (aSERIAL_BAUD_RATES), in its order: "2400, 4800, ...".
std::string baud_rate_list();
