#pragma once

// Drives for the rule that picks a car's track out of its GPS fixes, as the
// side file holds them: stamped GGA lines, one fix a second along straight
// legs due north, south, east or west, with stretches without fixes (a
// tunnel, a stop), steps of the receiver's clock, bad fixes off the road and
// samples without a fix between them. Each drive knows which of its GGA lines the track keeps, which of
// them a map is sent (the first, every corner, the last) and the texts the
// page gets for each, written without the C library's locale.

#include "nmea_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct TrackDrive {
    // One GGA line of the drive, and what the windows make of it.
    struct Line {
        std::string text;      // "[stamp]$GPGGA...*hh"
        uint64_t stamp;
        std::string lat, lon;  // the position as the page gets it, "%f", south and west negative
    };

    TrackDrive(std::string what, double lat, double lon, uint64_t stamp)
        : what(std::move(what)), m_lat(lat), m_lon(lon), m_stamp(stamp)
    {
    }

    // `fixes` good fixes a second apart heading 'N', 'S', 'E' or 'W' at kmh;
    // the last one ends the leg, a corner when the next leg turns (a leg in
    // the same heading goes on with the one before).
    TrackDrive& Leg(char heading, double kmh, int fixes)
    {
        const bool turns = m_legEnds.empty() || heading != m_heading;
        m_heading = heading;
        m_metresPerSecond = kmh / 3.6;
        for (int i = 0; i < fixes; ++i) {
            if (m_started)
                Advance(1);
            m_started = true;
            kept.push_back(lines.size());
            Emit(m_stamp, m_lat, "1");
        }
        if (turns)
            m_legEnds.push_back(kept.back());
        else
            m_legEnds.back() = kept.back();  // the same road goes on
        return *this;
    }

    // The car goes on for `seconds` without a fix.
    TrackDrive& Gap(int seconds)
    {
        Advance(seconds - 1);
        return *this;
    }

    // The car stands for `seconds` without a fix.
    TrackDrive& Stop(int seconds)
    {
        m_stamp += uint64_t(seconds) * 1000;
        return *this;
    }

    // The receiver's clock steps by `seconds` (back when negative) before
    // the next fix; the car goes on as before.
    TrackDrive& ClockStep(int seconds)
    {
        m_stamp += uint64_t(int64_t(seconds) * 1000);
        return *this;
    }

    // `count` fixes `metres` north of the road, stamped between the fix
    // before and the next (before the first fix of a drive that has none
    // yet).
    TrackDrive& Bad(int count = 1, double metres = 30000)
    {
        for (int i = 0; i < count; ++i)
            Emit(Between(i), m_lat + metres / kMetresPerDegree, "1");
        return *this;
    }

    // A sample without a fix (quality 0) on the road, between two fixes.
    TrackDrive& NoFix()
    {
        Emit(Between(0), m_lat, "0");
        return *this;
    }

    // The GGA lines a map is sent: the first kept, the leg ends, the last.
    std::vector<size_t> Drawn() const
    {
        std::vector<size_t> drawn{kept.front()};
        drawn.insert(drawn.end(), m_legEnds.begin(), m_legEnds.end());
        return drawn;
    }

    // The side file's text, each line followed by an empty one as the
    // recorder writes it.
    std::string File() const
    {
        std::string file;
        for (const Line& line : lines)
            file += line.text + "\n\n";
        return file;
    }

    std::string what;
    std::vector<Line> lines;
    std::vector<size_t> kept;  // the lines the track keeps, in order

private:
    static constexpr double kMetresPerDegree = 6371008.8 * M_PI / 180;

    void Advance(int seconds)
    {
        m_stamp += uint64_t(seconds) * 1000;
        const double degrees = m_metresPerSecond * seconds / kMetresPerDegree;
        switch (m_heading) {
        case 'N': m_lat += degrees; break;
        case 'S': m_lat -= degrees; break;
        case 'E': m_lon += degrees / std::cos(m_lat * M_PI / 180); break;
        case 'W': m_lon -= degrees / std::cos(m_lat * M_PI / 180); break;
        }
        m_lon = std::remainder(m_lon, 360.0);
    }

    uint64_t Between(int i) const { return m_started ? m_stamp + 300 + 100 * uint64_t(i) : m_stamp - 900 + 100 * uint64_t(i); }

    // Degrees as "ddmm.mmmm" with `digits` degree digits (the receiver's
    // four decimals of a minute), and as the page gets them.
    static void Coordinate(double degrees, int digits, std::string& field, std::string& page)
    {
        const long long units = std::llround(std::fabs(degrees) * 600000);  // 1/10000 minutes
        char text[32];
        std::snprintf(text, sizeof text, "%0*lld%02lld.%04lld", digits, units / 600000, units / 10000 % 60, units % 10000);
        field = text;
        const double value = double(units / 600000) + double(units % 600000) / 10000 / 60;
        char shown[32];
        const auto end = std::to_chars(shown, shown + sizeof shown, value, std::chars_format::fixed, 6).ptr;
        page = (degrees < 0 && units > 0 ? "-" : "") + std::string(shown, end);
    }

    void Emit(uint64_t stamp, double lat, const char* quality)
    {
        Line line{"", stamp, "", ""};
        std::string latField, lonField;
        Coordinate(lat, 2, latField, line.lat);
        Coordinate(m_lon, 3, lonField, line.lon);
        const std::string body = "GPGGA,120000.000," + latField + (lat < 0 ? ",S," : ",N,") + lonField +
                                 (m_lon < 0 ? ",W," : ",E,") + quality + ",08,0.9,38.0,M,17.0,M,,";
        char prefix[20];
        std::snprintf(prefix, sizeof prefix, "[%013llu]", static_cast<unsigned long long>(stamp));
        line.text = prefix + Nmea(body);
        lines.push_back(line);
    }

    double m_lat, m_lon;
    uint64_t m_stamp;
    char m_heading = 'N';
    double m_metresPerSecond = 0;
    bool m_started = false;
    std::vector<size_t> m_legEnds;
};

// The drives every window is checked with: across 180 degrees both ways,
// across the equator and the zero meridian, fast and slow drives with long
// gaps, steps of the receiver's clock, bad fixes at the start, in the
// middle, at the end and two and five in a row, and a bad first fix right
// after a gap, a stop or a clock step.
inline std::vector<TrackDrive> TrackDrives()
{
    const uint64_t t0 = 1704110400000;  // 2024-01-01 12:00:00
    std::vector<TrackDrive> drives;
    // Fiji's Taveuni: east over 180 at 100 km/h, then north.
    drives.push_back(TrackDrive("east across 180 degrees", -16.8, 179.996, t0).Leg('E', 100, 30).Leg('N', 100, 10));
    // The Bering Strait: west over 180, then south.
    drives.push_back(TrackDrive("west across 180 degrees", 65.7, -179.996, t0).Leg('W', 80, 20).Leg('S', 80, 10));
    // South over the equator, then west over the zero meridian.
    drives.push_back(TrackDrive("across the equator and 0 degrees", 0.002, 0.002, t0).Leg('S', 90, 20).Leg('W', 90, 20));
    // 300 km/h, 130 s without a fix (10.8 km), then on and a turn.
    drives.push_back(TrackDrive("300 km/h with a 130 s gap", 50.1, 8.6, t0)
                         .Leg('E', 300, 20)
                         .Gap(130)
                         .Leg('E', 300, 20)
                         .Leg('N', 300, 10));
    // 50 km/h, ten minutes without a fix (8.3 km).
    drives.push_back(TrackDrive("50 km/h with a 10-minute gap", 48.85, 2.35, t0)
                         .Leg('E', 50, 15)
                         .Gap(600)
                         .Leg('E', 50, 15)
                         .Leg('S', 50, 10));
    drives.push_back(TrackDrive("a bad fix at the start", 37.5, 127.0, t0).Bad().Leg('E', 60, 20).Leg('N', 60, 10));
    drives.push_back(
        TrackDrive("a bad fix in the middle", 37.5, 127.0, t0).Leg('E', 60, 20).Bad().Leg('E', 60, 10).Leg('N', 60, 10));
    drives.push_back(TrackDrive("a bad fix at the end", 37.5, 127.0, t0).Leg('E', 60, 20).Leg('N', 60, 10).Bad());
    drives.push_back(
        TrackDrive("two bad fixes in a row", 37.5, 127.0, t0).Leg('E', 60, 20).Bad(2).Leg('E', 60, 10).Leg('N', 60, 10));
    drives.push_back(
        TrackDrive("five bad fixes in a row", 37.5, 127.0, t0).Leg('E', 60, 20).Bad(5).Leg('E', 60, 10).Leg('N', 60, 10));
    drives.push_back(
        TrackDrive("samples without a fix", 37.5, 127.0, t0).Leg('E', 60, 10).NoFix().Leg('E', 60, 10).NoFix().Leg('N', 60, 5));
    drives.push_back(TrackDrive("the clock steps an hour on and back", 37.5, 127.0, t0)
                         .Leg('E', 60, 20)
                         .ClockStep(3600)
                         .Leg('E', 60, 20)
                         .ClockStep(-3600)
                         .Leg('N', 60, 10));
    // The first fix after a gap, a stop or a clock step is off the road; the
    // fix before it would take it in, the fixes after it do not.
    drives.push_back(
        TrackDrive("a fix 10 km off after a 5-minute gap", 37.5, 127.0, t0).Leg('E', 120, 40).Gap(300).Bad(1, 10000).Leg('E', 120, 29));
    drives.push_back(
        TrackDrive("a fix 30 km off after a 10-minute stop", 37.5, 127.0, t0).Leg('E', 120, 30).Stop(600).Bad(1, 30000).Leg('E', 120, 29));
    drives.push_back(
        TrackDrive("a fix 600 m off after a 10 s tunnel", 37.5, 127.0, t0).Leg('E', 120, 40).Gap(10).Bad(1, 600).Leg('E', 120, 29));
    drives.push_back(TrackDrive("a fix 30 km off after the clock steps an hour on", 37.5, 127.0, t0)
                         .Leg('E', 120, 30)
                         .ClockStep(3600)
                         .Bad(1, 30000)
                         .Leg('E', 120, 29));
    return drives;
}
