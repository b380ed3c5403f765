// camreplay compare against an independent model: recorded files made from a source by
// seeded random damage (the recorder's drops, duplicates, swaps and bit flips, cut media
// and indexes; a scenario's faults of every kind), with the answer the damage implies.
// CAMREPLAY_COMPARE_MODEL_CASES sets how many cases run (a few hundred by default).
#include <algorithm>
#include <cstdlib>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "compare.h"
#include "replay_model.h"
#include "scenario.h"
#include "tempdir.h"

using namespace camreplay;
using namespace fixtures;

namespace {

const unsigned DEFAULT_CASES = 300;
// Margin in milliseconds that ClearOfFaults() keeps on both sides of the scenario's window, so
// that no frame can be claimed both by a scenario fault and by recorder damage.
const int64_t CLEAR_OF_FAULTS_MS = 1800;  // recorder damage this far from a scenario's window

// One issue compare has to report, matched in Check() by kind, channel, pass, count and either of
// the two source frames. A lost run is a single entry whose count is the run's length.
struct SExpected {
    EIssueKind kind;
    unsigned channel, pass;
    int64_t sourceFrame;     // -1: corrupted
    int64_t altSourceFrame;  // a swap may report either frame
    uint64_t count;
};

// Totals in frames for one channel, except that a swapped pair counts once in reordered. Losses
// put down to the scenario go only into explained, which does not spoil the verdict.
struct SChannelAnswer {
    uint64_t missing = 0, duplicated = 0, reordered = 0, corrupted = 0, explained = 0;
};

// Everything Check() needs: the frames as they end up in the recording, and the answer worked out
// while they were being damaged. The two must change together.
struct SCase {
    uint64_t seed = 0;
    std::ostringstream what;
    SourceShape shape;
    std::vector<SentFrame> sent;
    std::string faults;       // the scenario's faults, empty for none
    std::vector<SExpected> issues;
    SChannelAnswer answer[32];
    bool indexCut = false;
    unsigned long cutTail = 0;  // packets cut off the media's end
    bool recorderDamage = false;
};

// Builds one case from a seed. Each step draws from the same generator, so adding, removing or
// reordering a draw changes what follows it for every seed.
class CModel {
public:
    explicit CModel(uint64_t seed) : m_rng(seed) { m_case.seed = seed; }
    // The scenario comes before the recorder damage because RecorderDamage() needs its window and
    // the frames it left. The returned reference is to a member, so the model must outlive its
    // use.
    SCase& Make()
    {
        SCase& c = m_case;
        c.shape.frames = Pick(40, 80);
        const unsigned periods[] = {1, 8, 1000};
        c.shape.audioPeriod = periods[Pick(0, 2)];
        if (Chance(0.5)) {
            // The still stretch ends inside the source: at most 1/2 + 1/3 of the frames. With 40
            // frames it starts at 20 at the latest and ends at 33 at the latest.
            c.shape.stillFrom = Pick(2, c.shape.frames / 2);
            c.shape.stillTo = c.shape.stillFrom + Pick(8, c.shape.frames / 3);
        }
        const unsigned passes = Pick(1, 3);
        const bool clone = Chance(0.3);
        c.what << "frames " << c.shape.frames << ", audio period " << c.shape.audioPeriod << ", still "
               << c.shape.stillFrom << "-" << c.shape.stillTo << ", passes " << passes << (clone ? ", clone" : "");
        c.sent = Replay(c.shape, passes, clone);
        if (Chance(0.5))
            Scenario(passes);
        const unsigned ops = Pick(0, 4);
        for (unsigned i = 0; i < ops; ++i)
            RecorderDamage();
        // One draw decides both, so a case has a cut index or cut media but not both: 12% each,
        // and 76% neither.
        const double evidence = Uniform();
        if (evidence < 0.12) {
            c.indexCut = true;
            c.what << "; index cut";
        } else if (evidence < 0.24) {
            c.cutTail = Pick(1, 3);
            c.what << "; media cut " << c.cutTail << " packets short";
        }
        return c;
    }

private:
    // Both ends are inclusive, and lo must not exceed hi; callers check their sizes first.
    unsigned Pick(unsigned lo, unsigned hi) { return std::uniform_int_distribution<unsigned>(lo, hi)(m_rng); }
    double Uniform() { return std::uniform_real_distribution<double>(0, 1)(m_rng); }
    bool Chance(double p) { return Uniform() < p; }

    int64_t PassPlayStart(unsigned pass) const
    {
        for (const SentFrame& f : m_case.sent)
            if (f.pass == pass)
                return f.playMs;
        return 0;
    }
    int64_t PassPlayEnd(unsigned pass) const
    {
        int64_t end = 0;
        for (const SentFrame& f : m_case.sent)
            if (f.pass == pass)
                end = std::max(end, f.playMs);
        return end;
    }

    // One fault of a random kind in the inside of a pass; the frames it costs, explained.
    void Scenario(unsigned passes)
    {
        SCase& c = m_case;
        const char* kinds[] = {"disconnect", "stall", "drop", "drop_key_frames", "clock"};
        const std::string kind = kinds[Pick(0, 4)];
        const unsigned pass = Pick(1, passes);
        // Room for the longest window: a pass must span more than 1700 ms or the case gets no
        // fault. In a pass played from 0 to 3000, the start falls between 200 and 1500, so even a
        // 600 ms window ends 900 ms before the last frame.
        const int64_t lo = PassPlayStart(pass) + 200, hi = PassPlayEnd(pass) - 1300;
        if (hi <= lo + 200)
            return;
        int64_t at = lo + static_cast<int64_t>(Uniform() * double(hi - lo - 200));
        // Whole tens of milliseconds print exactly as seconds in the scenario text: 1237 becomes
        // 1230, written 1.23. Otherwise the parsed window could differ from the one applied below.
        at -= at % 10;
        int64_t length = 200 + 40 * Pick(0, 10);
        // A clock fault may also hold from the very start of play, whichever pass was picked.
        if (kind == "clock" && Chance(0.3))
            at = 0;
        const int64_t end = at + length;
        m_window[0] = at;
        m_window[1] = end;
        std::ostringstream f;
        f << R"([{"fault": ")" << kind << R"(", "at": )" << at / 1000.0 << R"(, "for": )" << length / 1000.0;
        const int64_t shifts[] = {-3600, -60, 60, 3600};
        // Seconds, drawn for every kind although only clock uses it.
        const int64_t shift = shifts[Pick(0, 3)];
        if (kind == "drop")
            f << R"(, "fraction": 0.4)";
        if (kind == "clock")
            f << R"(, "shift": )" << shift;
        f << "}]";
        c.faults = f.str();
        c.what << "; scenario " << c.faults;
        std::vector<SentFrame> kept;
        // Per channel: a disconnect took a video frame, and the channel has not had a key frame
        // since.
        bool waitKey[32] = {};
        for (const SentFrame& s : c.sent) {
            const bool in = s.playMs >= at && s.playMs < end;
            const bool video = s.channel < 16;
            const bool key = video && IsModelKeyFrame(c.shape, s.frame);
            bool lost = false;
            if (kind == "stall" || kind == "disconnect")
                lost = in;
            if (kind == "disconnect" && video && in)
                waitKey[s.channel] = true;
            // After a disconnect, video stays lost until a key frame. If the window ends at 5400
            // and the next key frame plays at 6000, the frames between are lost too and the one at
            // 6000 is kept. Audio resumes at once.
            if (kind == "disconnect" && video && !in && s.playMs >= end && waitKey[s.channel]) {
                if (key)
                    waitKey[s.channel] = false;
                else
                    lost = true;
            }
            // The model draws its own victims inside the window; the scenario text gives only the
            // fraction.
            if (kind == "drop")
                lost = in && Chance(0.4);
            if (kind == "drop_key_frames")
                lost = in && key;
            if (lost) {
                ++c.answer[s.channel].explained;
                continue;
            }
            SentFrame k = s;
            // Only the stamp moves. playMs stays, so later window checks still go by the time of
            // play, and the frame is kept without being counted as explained.
            if (kind == "clock" && in)
                k.stampMs = static_cast<uint32_t>(int64_t(k.stampMs) + shift * 1000);
            kept.push_back(k);
        }
        c.sent.swap(kept);
    }

    // Positions in sent of a channel's frames.
    std::vector<size_t> Frames(unsigned channel) const
    {
        // The positions ascend and go stale as soon as a frame is erased or inserted, so
        // RecorderDamage() asks for them afresh on each call.
        std::vector<size_t> at;
        for (size_t i = 0; i < m_case.sent.size(); ++i)
            if (m_case.sent[i].channel == channel)
                at.push_back(i);
        return at;
    }
    bool ClearOfFaults(const SentFrame& f) const
    {
        // For a window of 5000 to 5400, frames before 3200 or after 8200 are clear. The extra
        // second after the end leaves room for what a fault still costs once it is over.
        return m_case.faults.empty() ||
               (f.playMs < m_window[0] - CLEAR_OF_FAULTS_MS || f.playMs > m_window[1] + 1000 + CLEAR_OF_FAULTS_MS);
    }

    // One recorder fault on a random channel, away from the ends, from other damage and
    // from the scenario's window.
    void RecorderDamage()
    {
        SCase& c = m_case;
        // Channel 3 is last so that the pick can leave it out when there is no clone.
        const unsigned channels[] = {0, 16, 3};
        const bool clone = !Frames(3).empty();
        const unsigned channel = channels[Pick(0, clone ? 2 : 1)];
        const std::vector<size_t> at = Frames(channel);
        // With 20 frames and the longest run of 8, the pick below still has a valid range, 4 to 4,
        // and the three frames checked on either side exist.
        if (at.size() < 20)
            return;
        const unsigned kind = Pick(0, 3);
        const size_t run = kind == 0 ? Pick(1, 8) : kind == 2 ? 2 : 1;
        const size_t k = Pick(4, static_cast<unsigned>(at.size() - 8 - run));
        // Returning here adds no damage, so a case can have fewer faults than were drawn.
        for (size_t j = k - 3; j < k + run + 3; ++j) {
            const SentFrame& f = c.sent[at[j]];
            if (m_touched.count(std::make_pair(channel, f.pass * 100000 + f.frame)) || !ClearOfFaults(f))
                return;
        }
        // One pass, consecutive source frames: what the plug-in sent in a row.
        for (size_t j = k; j < k + run; ++j)
            if (c.sent[at[j]].pass != c.sent[at[k]].pass || c.sent[at[j]].frame != c.sent[at[k]].frame + (j - k))
                return;
        // Frames are remembered by pass and number, not by position, since positions shift with
        // later damage: frame 17 of pass 2 is 200017.
        for (size_t j = k - 3; j < k + run + 3; ++j)
            m_touched.insert(std::make_pair(channel, c.sent[at[j]].pass * 100000 + c.sent[at[j]].frame));
        // A copy, because the erase, insert and swap below change the element it came from.
        const SentFrame first = c.sent[at[k]];
        SChannelAnswer& a = c.answer[channel];
        c.recorderDamage = true;
        switch (kind) {
        case 0:  // a run lost
            c.what << "; ch " << channel << " pass " << first.pass << " frames " << first.frame << "+" << run
                   << " lost";
            c.issues.push_back({ISSUE_MISSING, channel, first.pass, first.frame, first.frame, run});
            a.missing += run;
            // Back to front, so that the positions still to be erased stay valid. Frames of other
            // channels may lie between them.
            for (size_t j = k + run; j-- > k;)
                c.sent.erase(c.sent.begin() + static_cast<long>(at[j]));
            break;
        case 1:  // stored twice
            c.what << "; ch " << channel << " pass " << first.pass << " frame " << first.frame << " twice";
            c.issues.push_back({ISSUE_DUPLICATED, channel, first.pass, first.frame, first.frame, 1});
            ++a.duplicated;
            c.sent.insert(c.sent.begin() + static_cast<long>(at[k]) + 1, first);
            break;
        case 2:  // two swapped
            c.what << "; ch " << channel << " pass " << first.pass << " frames " << first.frame << "/"
                   << first.frame + 1 << " swapped";
            c.issues.push_back({ISSUE_REORDERED, channel, first.pass, first.frame, first.frame + 1, 1});
            ++a.reordered;
            std::swap(c.sent[at[k]], c.sent[at[k + 1]]);
            break;
        default:  // a byte altered
            c.what << "; ch " << channel << " pass " << first.pass << " frame " << first.frame << " altered";
            // An altered frame matches no source frame, so the issue carries -1 and is known by
            // its pass alone.
            c.issues.push_back({ISSUE_CORRUPTED, channel, first.pass, -1, -1, 1});
            ++a.corrupted;
            c.sent[at[k]].flipped = true;
            break;
        }
    }

    std::mt19937_64 m_rng;
    SCase m_case;
    int64_t m_window[2] = {0, 0};
    std::set<std::pair<unsigned, unsigned>> m_touched;
};

unsigned Cases()
{
    const char* env = getenv("CAMREPLAY_COMPARE_MODEL_CASES");
    const long n = env ? strtol(env, nullptr, 10) : 0;
    // Unset, unreadable, zero and negative values all give the default.
    return n > 0 ? static_cast<unsigned>(n) : DEFAULT_CASES;
}

// Checks one case; false when compare's answer differs from the model's.
bool Check(const SCase& c, const TempDir& dir)
{
    const std::vector<PacketDef> source = ModelSource(c.shape);
    EXPECT_EQ(0, WriteModelRecording(dir.file("source.ps"), source));
    const std::string rec = dir.file("dev-001.ps");
    EXPECT_EQ(0, WriteSent(rec, source, c.sent));
    const unsigned long total = c.sent.size();
    // Frames cut off the end are not in the recording: the channels end earlier.
    SChannelAnswer answer[32];
    std::copy(c.answer, c.answer + 32, answer);
    // The second half must then be found by scanning: of 101 packets, 51 lie past the cut.
    if (c.indexCut)
        CutIndex(rec, total / 2);
    if (c.cutTail) {
        int64_t begin = 0, end = 0;
        EXPECT_TRUE(PacketBytes(rec, total - c.cutTail, begin, end));
        std::vector<uint8_t> media = ReadFileBytes(rec);
        // The cut falls 12 bytes into the first packet to go, so that one is incomplete and counts
        // as cut with those after it.
        media.resize(static_cast<size_t>(begin) + 12);
        WriteFileBytes(rec, media);
    }
    SCompareScenario scenario;
    std::string reason;
    if (!c.faults.empty()) {
        EXPECT_TRUE(ox::ParseScenario(R"({"recording": "source.ps", "faults": )" + c.faults + "}", dir.path(),
                                      scenario.scenario, reason))
            << reason;
    }
    SCompareResult result;
    SCompareFailure failure;
    if (!CompareFiles(dir.file("source.ps"), {rec}, result, &failure, false, c.faults.empty() ? nullptr : &scenario)) {
        ADD_FAILURE() << failure.message;
        return false;
    }
    bool ok = true;
    // Records a mismatch and carries on, so one run shows everything wrong with a case.
    const auto expect = [&](bool holds, const std::string& what) {
        if (!holds) {
            ADD_FAILURE() << what;
            ok = false;
        }
    };
    const SEvidence& e = result.recorded[0].evidence;
    expect(e.IndexCut() == c.indexCut, "index cut");
    expect(!c.indexCut || e.scannedPast == total - total / 2, "packets found past the index");
    expect(e.cutPackets == c.cutTail, "packets cut off the media: " + std::to_string(e.cutPackets));
    bool clean = !c.indexCut && !c.cutTail;
    for (const SCompareRow& row : result.rows) {
        const SChannelComparison& ch = row.channel;
        const SChannelAnswer& a = answer[ch.channel];
        const std::string on = " on channel " + std::to_string(ch.channel);
        expect(ch.sourceChannel == int(ch.channel == 3 ? 0 : ch.channel), "source channel" + on);
        expect(ch.missing == a.missing, "missing " + std::to_string(ch.missing) + on);
        expect(ch.duplicated == a.duplicated, "duplicated " + std::to_string(ch.duplicated) + on);
        expect(ch.reordered == a.reordered, "reordered " + std::to_string(ch.reordered) + on);
        expect(ch.corrupted == a.corrupted, "corrupted " + std::to_string(ch.corrupted) + on);
        expect(ch.explained == a.explained, "explained " + std::to_string(ch.explained) + on);
        // Taken from the model's answer, not from compare's counts, so the verdict is checked
        // independently.
        clean = clean && a.missing + a.duplicated + a.reordered + a.corrupted == 0;
        for (const SIssue& i : ch.issues) {
            // Explained losses have no entry in issues; only their total is checked, above.
            if (i.explained)
                continue;
            bool found = false;
            for (const SExpected& x : c.issues)
                found = found || (x.kind == i.kind && x.channel == ch.channel && x.pass == i.pass &&
                                  (i.sourceFrame == x.sourceFrame || i.sourceFrame == x.altSourceFrame) &&
                                  x.count == i.count);
            expect(found, "unforeseen issue" + on + ": kind " + std::to_string(i.kind) + ", pass " +
                              std::to_string(i.pass) + ", source frame " + std::to_string(i.sourceFrame) + " x" +
                              std::to_string(i.count));
        }
        // Without recorder damage or a cut tail, even a shifted clock must leave no wrong steps,
        // since the scenario accounts for it.
        if (!c.recorderDamage && !c.cutTail)
            expect(ch.stepsOff == 0 && ch.backwards == 0, "steps off or back" + on + " that nothing explains");
    }
    expect(result.rows.size() == (c.sent.empty() ? 0u : result.rows.size()), "rows");
    expect(result.Ok() == clean, std::string("verdict ") + (result.Ok() ? "ok" : "not ok"));
    if (!ok) {
        std::ostringstream text;
        PrintCompareText(result, text);
        ADD_FAILURE() << "seed " << c.seed << ": " << c.what.str() << "\n" << text.str();
    }
    return ok;
}

TEST(CompareModelTest, GivesTheAnswerTheDamageImpliesEveryTime)
{
    const unsigned cases = Cases();
    unsigned failed = 0;
    for (unsigned i = 0; i < cases && failed < 5; ++i) {
        TempDir dir;
        // Case i has the same seed in each run, so a failure can be repeated from the seed
        // printed. The loop gives up after five failed cases.
        CModel model(0x5eed0000ull + i);
        if (!Check(model.Make(), dir))
            ++failed;
    }
    EXPECT_EQ(0u, failed);
}

}  // namespace
