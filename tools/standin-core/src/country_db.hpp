#pragma once
// The GeoIP country database (Country.mmdb and its aliases in the home dir), read with
// libmaxminddb the way the core reads it.

#include <expected>
#include <memory>
#include <string>

struct MMDB_s;

namespace standin {

class CountryDb {
 public:
  // Opens the file; the error is libmaxminddb's text. An unreadable or malformed file fails here,
  // which is where the core would delete it and download another.
  static std::expected<std::shared_ptr<const CountryDb>, std::string> open(const std::string& path);
  ~CountryDb();
  CountryDb(const CountryDb&) = delete;
  CountryDb& operator=(const CountryDb&) = delete;

  // The lower-case ISO code of an IP literal, "" when the database holds none for it or the text
  // is not an IP address. Databases of the core's own types "sing-geoip" and "Meta-geoip0" keep
  // their codes elsewhere; they answer "" here.
  std::string country(const std::string& ip) const;

 private:
  CountryDb();
  std::unique_ptr<MMDB_s> db_;
  bool iso_code_layout_ = false;
};

}  // namespace standin
