// Reads Country.mmdb with the MaxMind DB reader the core links, as the core reads a database
// whose type is not one of its own two layouts (country.iso_code, lower-cased), and checks it
// against the range files it was written from.
// Usage: country_check COUNTRY_MMDB GEOIP GEOIP6
package main

import (
	"bufio"
	"bytes"
	"encoding/binary"
	"fmt"
	"net"
	"os"
	"strconv"
	"strings"

	"github.com/oschwald/maxminddb-golang"
)

type countryRecord struct {
	Country struct {
		IsoCode string `maxminddb:"iso_code"`
	} `maxminddb:"country"`
}

type reader struct{ db *maxminddb.Reader }

// The core's lookup: the lower-cased country.iso_code, "" when there is none.
func (r reader) code(ip net.IP) string {
	var rec countryRecord
	if err := r.db.Lookup(ip, &rec); err != nil {
		fail("lookup %s: %v", ip, err)
	}
	return strings.ToLower(rec.Country.IsoCode)
}

type row struct {
	first, last net.IP
	code        string
	file        string
	line        int
}

var failures int

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, format+"\n", args...)
	if failures++; failures > 40 {
		fmt.Fprintln(os.Stderr, "too many failures")
		os.Exit(1)
	}
}

func v4(n uint32) net.IP {
	ip := make(net.IP, 4)
	binary.BigEndian.PutUint32(ip, n)
	return ip
}

func readRows(path string, ipv6 bool) []row {
	f, err := os.Open(path)
	if err != nil {
		fail("%v", err)
		os.Exit(1)
	}
	defer f.Close()
	var rows []row
	scan := bufio.NewScanner(f)
	for n := 1; scan.Scan(); n++ {
		line := strings.TrimSpace(scan.Text())
		if line == "" || strings.HasPrefix(line, "#") {
			continue
		}
		parts := strings.Split(line, ",")
		if len(parts) != 3 {
			fail("%s:%d: not a range row: %s", path, n, line)
			continue
		}
		r := row{code: parts[2], file: path, line: n}
		if ipv6 {
			r.first, r.last = net.ParseIP(parts[0]), net.ParseIP(parts[1])
		} else {
			a, errA := strconv.ParseUint(parts[0], 10, 32)
			b, errB := strconv.ParseUint(parts[1], 10, 32)
			if errA == nil && errB == nil {
				r.first, r.last = v4(uint32(a)), v4(uint32(b))
			}
		}
		if r.first == nil || r.last == nil {
			fail("%s:%d: not a range row: %s", path, n, line)
			continue
		}
		rows = append(rows, r)
	}
	return rows
}

type block struct{ start, end net.IP }

// The first and last address of each block, 4 bytes for IPv4 and 16 for IPv6.
func blocks(list ...string) []block {
	var out []block
	for _, c := range list {
		_, n, err := net.ParseCIDR(c)
		if err != nil {
			panic(err)
		}
		start := n.IP
		if v := start.To4(); v != nil {
			start = v
		}
		end := make(net.IP, len(start))
		for i := range start {
			end[i] = start[i] | ^n.Mask[i]
		}
		out = append(out, block{start, end})
	}
	return out
}

// Special-purpose blocks (IANA's registries) that the database leaves without a record, and the
// IPv6 blocks that answer from the IPv4 data; a row touching one is not compared address by
// address.
var reserved = blocks(
	"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
	"192.0.0.0/24", "192.0.2.0/24", "192.88.99.0/24", "192.168.0.0/16", "198.18.0.0/15",
	"198.51.100.0/24", "203.0.113.0/24", "224.0.0.0/4", "240.0.0.0/4",
	"::/8", "100::/64", "2001::/23", "2001:db8::/32", "2002::/16", "fc00::/7", "fe80::/10", "ff00::/8",
)

func touchesReserved(r row) bool {
	lo, hi := r.first, r.last
	if v := lo.To4(); v != nil {
		lo, hi = v, hi.To4()
	} else {
		lo, hi = lo.To16(), hi.To16()
	}
	for _, b := range reserved {
		if len(b.start) == len(lo) && bytes.Compare(lo, b.end) <= 0 && bytes.Compare(hi, b.start) >= 0 {
			return true
		}
	}
	return false
}

func expected(code string) string {
	if code == "UK" {
		return "gb"
	}
	return strings.ToLower(code)
}

func main() {
	if len(os.Args) != 4 {
		fmt.Fprintln(os.Stderr, "usage: country_check COUNTRY_MMDB GEOIP GEOIP6")
		os.Exit(2)
	}
	db, err := maxminddb.Open(os.Args[1])
	if err != nil {
		fmt.Fprintln(os.Stderr, "open:", err)
		os.Exit(1)
	}
	defer db.Close()
	// The core removes a database that fails this and downloads another.
	if err := db.Verify(); err != nil {
		fail("verify: %v", err)
	}
	if t := db.Metadata.DatabaseType; t == "sing-geoip" || t == "Meta-geoip0" {
		fail("database type %q is one the core reads in its own layout, not as country.iso_code", t)
	}
	if db.Metadata.IPVersion != 6 {
		fail("ip_version %d: IPv6 addresses would find nothing", db.Metadata.IPVersion)
	}
	r := reader{db}

	countries := map[string]bool{}
	checked := map[bool]int{}
	for _, file := range []struct {
		path string
		ipv6 bool
	}{{os.Args[2], false}, {os.Args[3], true}} {
		rows := readRows(file.path, file.ipv6)
		for _, row := range rows {
			if touchesReserved(row) {
				continue
			}
			want := ""
			if row.code != "??" {
				want = expected(row.code)
			}
			for _, ip := range []net.IP{row.first, row.last} {
				if got := r.code(ip); got != want {
					fail("%s:%d: %s answers %q, the data says %q", row.file, row.line, ip, got, row.code)
				}
			}
			checked[file.ipv6]++
			if want != "" {
				countries[want] = true
			}
			// IPv4-mapped, 6to4 and Teredo addresses (by the server's address, bits 32 to 63)
			// answer as the IPv4 address.
			if v := row.first.To4(); v != nil && !file.ipv6 {
				mapped := net.IP(append(net.ParseIP("::ffff:0:0")[:12:12], v...))
				sixToFour := net.IP{0x20, 0x02, v[0], v[1], v[2], v[3], 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}
				teredo := net.IP{0x20, 0x01, 0, 0, v[0], v[1], v[2], v[3], 0, 0, 0, 0, 0, 0, 0, 1}
				for _, alias := range []net.IP{mapped.To16(), sixToFour, teredo} {
					if got := r.code(alias); got != want {
						fail("%s:%d: %s answers %q, its IPv4 address %s %q", row.file, row.line, alias, got, v, want)
					}
				}
			}
		}
	}
	if checked[false] < 1000 || checked[true] < 1000 || len(countries) < 15 {
		fail("too little checked: %d IPv4 and %d IPv6 rows, %d countries", checked[false], checked[true], len(countries))
	}

	// Private, loopback, link-local, shared, documentation and multicast addresses answer no
	// country, nor do their IPv6 aliases.
	for _, text := range []string{
		"0.0.0.1", "10.1.2.3", "100.64.0.1", "127.0.0.1", "169.254.10.20", "172.16.0.1", "172.31.255.254",
		"192.0.2.1", "192.168.1.1", "198.18.0.1", "203.0.113.9", "224.0.0.251", "255.255.255.255",
		"::1", "fe80::1", "fc00::1", "fd12:3456::1", "ff02::1", "2001:db8::1",
		"::ffff:192.168.1.1", "2002:c0a8:0101::1", "2001:0:c0a8:0101::1",
	} {
		if got := r.code(net.ParseIP(text)); got != "" {
			fail("%s answers %q, want no country", text, got)
		}
	}
	if failures > 0 {
		os.Exit(1)
	}
	fmt.Printf("%d IPv4 and %d IPv6 ranges in %d countries answer as the data says\n", checked[false], checked[true],
		len(countries))
}
