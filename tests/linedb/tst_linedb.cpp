// The line's database on both engines: the URL, the schema and its migration, duplicates
// flagged once under writers racing, each row once by its UUID, releases, the spool across
// a server stopped and started again, and the report's figures against the rows.
#include "attempts.h"
#include "connection.h"
#include "line.h"
#include "pg_scratch.h"
#include "queries.h"
#include "releases.h"
#include "schema.h"
#include "system.h"
#include "url.h"

#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

using namespace linedb;

namespace {

RunInfo runNamed(const std::string& id)
{
    return {id, "host-" + id, "1.0", "station", "2024-05-01T08:00:00.000Z"};
}

Attempt attempt(const std::string& dev, const std::string& uid, const std::string& time, bool pass = true)
{
    Attempt a;
    a.uuid = newUuid();
    a.runId = "r1";
    a.timeUtc = time;
    a.port = "/dev/ttyUSB0";
    a.productId = "0x497";
    a.uniqueId = uid;
    a.devEui = dev;
    a.joinEui = "70b3d57ed0000001";
    a.appKey = "00112233445566778899aabbccddeeff";
    a.file = "app.hex";
    a.sha256 = std::string(64, 'a');
    a.result = pass ? "PASS" : "FAIL";
    a.code = pass ? 0 : 4;
    a.status = pass ? "ok" : "write-verify";
    a.failingStep = pass ? "" : "write";
    a.seconds = 9.5;
    a.firmwareCheck = "release";
    return a;
}

// A barrier for threads released at the same instant.
class Gate {
public:
    explicit Gate(int n) : n_(n) {}
    void arrive()
    {
        std::unique_lock<std::mutex> l(m_);
        const int round = round_;
        if (++waiting_ == n_) {
            waiting_ = 0;
            ++round_;
            cv_.notify_all();
            return;
        }
        cv_.wait(l, [&] { return round_ != round; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int n_, waiting_ = 0, round_ = 0;
};

}  // namespace

class TestLineDb : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void urls_data();
    void urls();
    void freshSchemaAndReopen_data() { engines(); }
    void freshSchemaAndReopen();
    void previousSchemaMigrated_data() { engines(); }
    void previousSchemaMigrated();
    void newerSchemaRefused_data() { engines(); }
    void newerSchemaRefused();
    void duplicateVerdicts_data() { engines(); }
    void duplicateVerdicts();
    void racingWritersFlagOnce_data() { engines(); }
    void racingWritersFlagOnce();
    void releasesOneCurrent_data() { engines(); }
    void releasesOneCurrent();
    void reportFiguresEqualTheRows_data() { engines(); }
    void reportFiguresEqualTheRows();
    void spoolAcrossAServerRestart();
    void stationRoleInsertsButCannotDelete();

private:
    void engines();
    // A new, empty database of the row's engine.
    DbUrl fresh();

    std::unique_ptr<PgScratch> pg_;
    QTemporaryDir tmp_;
    int made_ = 0;
};

void TestLineDb::initTestCase()
{
    QVERIFY(tmp_.isValid());
    qputenv("XDG_STATE_HOME", tmp_.filePath("state").toUtf8());
    pg_ = std::make_unique<PgScratch>();
    QVERIFY2(pg_->ok(), pg_->error().c_str());
}

void TestLineDb::engines()
{
    QTest::addColumn<QString>("engine");
    QTest::newRow("sqlite") << "sqlite";
    QTest::newRow("postgresql") << "postgresql";
}

DbUrl TestLineDb::fresh()
{
    QFETCH(QString, engine);
    const std::string name = "line" + std::to_string(++made_);
    std::string text;
    if (engine == "sqlite") {
        text = "sqlite:" + tmp_.filePath(QString::fromStdString(name + ".db")).toStdString();
    } else {
        pg_->psql("CREATE DATABASE " + name);
        text = pg_->url(name);
    }
    DbUrl url;
    std::string error;
    if (!parseDbUrl(text, url, error))
        qFatal("%s", error.c_str());
    return url;
}

void TestLineDb::urls_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("expect");  // engine:name, or part of the refusal
    QTest::newRow("sqlite prefix") << "sqlite:/var/lib/line/line.db" << true << "sqlite:line";
    QTest::newRow("bare .db") << "results.db" << true << "sqlite:results";
    QTest::newRow("bare .sqlite") << "a/b/line 2.sqlite" << true << "sqlite:line_2";
    QTest::newRow("sqlite without a file") << "sqlite:" << false << "needs a file name";
    QTest::newRow("other file") << "results.csv" << false << "is none of these";
    QTest::newRow("server") << "postgresql://station1@dbhost/line?sslmode=verify-full" << true << "postgres:dbhost-line";
    QTest::newRow("server and port") << "postgres://s@dbhost:6543/line" << true << "postgres:dbhost-6543-line";
    QTest::newRow("socket folder") << "postgresql://postgres@/line?host=/tmp/x" << true << "postgres:tmp_x-line";
    QTest::newRow("password in the user part") << "postgresql://station1:secret@dbhost/line" << false << "holds a password";
    QTest::newRow("password as a parameter") << "postgresql://station1@dbhost/line?password=secret" << false
                                             << "holds a password";
    QTest::newRow("not a URI") << "postgresql://dbhost/line?nonsense=1" << false << "not a PostgreSQL connection URI";
}

void TestLineDb::urls()
{
    QFETCH(QString, text);
    QFETCH(bool, ok);
    QFETCH(QString, expect);
    DbUrl url;
    std::string error;
    QCOMPARE(parseDbUrl(text.toStdString(), url, error), ok);
    if (!ok) {
        QVERIFY2(QString::fromStdString(error).contains(expect), error.c_str());
        QVERIFY(!QString::fromStdString(error).contains("secret"));
        return;
    }
    const QString got = QString(url.engine == Engine::Sqlite ? "sqlite:" : "postgres:") + QString::fromStdString(url.name);
    QCOMPARE(got, expect);
}

void TestLineDb::freshSchemaAndReopen()
{
    const DbUrl url = fresh();
    {
        auto c = openConnection(url);
        QCOMPARE(schemaVersion(*c), 0);
        migrate(*c);
        QCOMPARE(schemaVersion(*c), kSchemaVersion);
        writeAttempt(*c, runNamed("r1"), attempt("0000000000000001", "u1", "2024-05-01T08:00:01.000Z"),
                     OnDuplicate::Flag, false);
    }
    auto c = openConnection(url);
    migrate(*c);  // nothing to do, nothing lost
    QCOMPARE(schemaVersion(*c), kSchemaVersion);
    QCOMPARE(c->value("SELECT count(*) FROM attempts"), std::string("1"));
    QCOMPARE(c->value("SELECT host FROM runs WHERE run_id = 'r1'"), std::string("host-r1"));
}

void TestLineDb::previousSchemaMigrated()
{
    const DbUrl url = fresh();
    auto c = openConnection(url);
    migrate(*c, 1);
    QCOMPARE(schemaVersion(*c), 1);
    // Version 1's rows: module u1 carried the DevEUI first, u2 later with the same one.
    writeRun(*c, runNamed("old"));
    const char* insert = "INSERT INTO attempts (uuid, run_id, time_utc, port, product_id, unique_id, dev_eui, join_eui,"
                         " app_key, file, sha256, result, code, status, failing_step, seconds, attempt, duplicate)"
                         " VALUES (?, 'old', ?, 'p', '0x497', ?, 'd000000000000001', 'j', 'k', 'f', 's', 'PASS', 0,"
                         " 'ok', '', 1.5, 1, '')";
    c->exec(insert, {"b", "2024-01-01T00:00:02.000Z", "u2"});
    c->exec(insert, {"a", "2024-01-01T00:00:01.000Z", "u1"});
    migrate(*c);
    QCOMPARE(schemaVersion(*c), kSchemaVersion);
    QCOMPARE(c->value("SELECT unique_id FROM identities WHERE dev_eui = 'd000000000000001'"), std::string("u1"));
    QCOMPARE(c->value("SELECT count(*) FROM attempts WHERE late = 0 AND firmware_check = ''"), std::string("2"));
    // The old rows count for the duplicates found from now on.
    const Verdict again = writeAttempt(*c, runNamed("new"), attempt("d000000000000001", "u1", "2024-05-01T00:00:00.000Z"),
                                       OnDuplicate::Flag, false);
    QCOMPARE(again.duplicate, std::string("same-module"));
    QCOMPARE(again.attempt, 2u);
    const Verdict other = writeAttempt(*c, runNamed("new"), attempt("d000000000000001", "u3", "2024-05-01T00:00:01.000Z"),
                                       OnDuplicate::Flag, false);
    QCOMPARE(other.duplicate, std::string("other-module"));
}

void TestLineDb::newerSchemaRefused()
{
    const DbUrl url = fresh();
    auto c = openConnection(url);
    migrate(*c);
    c->exec("UPDATE schema_version SET version = ?", {std::to_string(kSchemaVersion + 1)});
    try {
        migrate(*c);
        QFAIL("a newer schema was taken");
    } catch (const Error& e) {
        QVERIFY2(QString(e.what()).contains("version " + QString::number(kSchemaVersion + 1) + ", newer than this vorna-flash"),
                 e.what());
        QVERIFY(!e.lost);
    }
    QCOMPARE(c->value("SELECT version FROM schema_version"), std::to_string(kSchemaVersion + 1));
}

void TestLineDb::duplicateVerdicts()
{
    const DbUrl url = fresh();
    auto c = openConnection(url);
    migrate(*c);
    const RunInfo run = runNamed("r1");
    struct Step {
        const char* dev;
        const char* uid;
        OnDuplicate policy;
        bool late;
        const char* duplicate;
        unsigned attempt;
        const char* result;
    } steps[] = {
        {"d1", "u1", OnDuplicate::Flag, false, "", 1, "PASS"},
        {"d1", "u1", OnDuplicate::Flag, false, "same-module", 2, "PASS"},
        {"d1", "u2", OnDuplicate::Flag, false, "other-module", 1, "PASS"},
        {"d1", "u3", OnDuplicate::Fail, false, "other-module", 1, "FAIL"},
        // Shown as PASS before the row reached the database: written as shown.
        {"d1", "u4", OnDuplicate::Fail, true, "other-module", 1, "PASS"},
        // Without a unique ID a DevEUI seen again is the same module.
        {"d1", "", OnDuplicate::Flag, false, "same-module", 1, "PASS"},
        {"d2", "", OnDuplicate::Flag, false, "", 1, "PASS"},
        {"d2", "", OnDuplicate::Flag, false, "same-module", 2, "PASS"},
        // Not identified at all: nothing to compare.
        {"", "", OnDuplicate::Fail, false, "", 1, "PASS"},
        {"", "", OnDuplicate::Fail, false, "", 1, "PASS"},
    };
    int i = 0;
    for (const Step& s : steps) {
        const Attempt a = attempt(s.dev, s.uid, "2024-05-01T08:00:0" + std::to_string(i++) + ".000Z");
        const Verdict v = writeAttempt(*c, run, a, s.policy, s.late);
        QCOMPARE(v.duplicate, std::string(s.duplicate));
        QCOMPARE(v.attempt, s.attempt);
        QCOMPARE(c->value("SELECT result FROM attempts WHERE uuid = ?", {a.uuid}), std::string(s.result));
        QCOMPARE(c->value("SELECT late FROM attempts WHERE uuid = ?", {a.uuid}), std::string(s.late ? "1" : "0"));
        if (std::string(s.result) == "FAIL") {
            QVERIFY(v.failed);
            QCOMPARE(c->value("SELECT status || ' ' || failing_step || ' ' || code FROM attempts WHERE uuid = ?", {a.uuid}),
                     std::string("duplicate identity 5"));
        }
        // Sent again (its commit not seen): the same verdict, no second row.
        const Verdict twice = writeAttempt(*c, run, a, s.policy, s.late);
        QCOMPARE(twice.duplicate, v.duplicate);
        QCOMPARE(twice.attempt, v.attempt);
        QCOMPARE(c->value("SELECT count(*) FROM attempts WHERE uuid = ?", {a.uuid}), std::string("1"));
    }
    QCOMPARE(c->value("SELECT count(*) FROM attempts"), std::to_string(std::size(steps)));
}

void TestLineDb::racingWritersFlagOnce()
{
    const DbUrl url = fresh();
    openConnection(url)->exec("SELECT 1");
    {
        auto c = openConnection(url);
        migrate(*c);
    }
    constexpr int kWriters = 4, kRounds = 40;
    Gate gate(kWriters);
    std::vector<std::vector<Verdict>> verdicts(kWriters);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            try {
                auto c = openConnection(url);
                for (int r = 0; r < kRounds; ++r) {
                    char dev[17];
                    std::snprintf(dev, sizeof dev, "%016x", r);
                    gate.arrive();
                    verdicts[size_t(w)].push_back(writeAttempt(*c, runNamed("w" + std::to_string(w)),
                                                               attempt(dev, "uid" + std::to_string(w), utcNowText()),
                                                               OnDuplicate::Flag, false));
                }
            } catch (const Error& e) {
                qWarning("%s", e.what());
                ++failures;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    QCOMPARE(failures.load(), 0);
    for (int r = 0; r < kRounds; ++r) {
        int fresh = 0, flagged = 0;
        for (int w = 0; w < kWriters; ++w) {
            const std::string& d = verdicts[size_t(w)][size_t(r)].duplicate;
            fresh += d.empty();
            flagged += d == "other-module";
        }
        QCOMPARE(fresh, 1);
        QCOMPARE(flagged, kWriters - 1);
    }
}

void TestLineDb::releasesOneCurrent()
{
    const DbUrl url = fresh();
    auto c = openConnection(url);
    migrate(*c);
    QVERIFY(!currentRelease(*c));
    addRelease(*c, {"aa", "1.0", 100, "2024-05-01T08:00:00.000Z"});
    addRelease(*c, {"bb", "1.1", 200, "2024-05-02T08:00:00.000Z"});
    QCOMPARE(currentRelease(*c)->sha256, std::string("bb"));
    // Going back to an earlier release: it becomes current again, its date stays.
    addRelease(*c, {"aa", "1.0 again", 100, "2024-05-03T08:00:00.000Z"});
    const auto all = listReleases(*c);
    QCOMPARE(int(all.size()), 2);
    QCOMPARE(all[0].sha256, std::string("aa"));
    QVERIFY(all[0].current && !all[1].current);
    QCOMPARE(all[0].name, std::string("1.0 again"));
    QCOMPARE(all[0].added, std::string("2024-05-01T08:00:00.000Z"));
    QCOMPARE(c->value("SELECT count(*) FROM releases WHERE current = 1"), std::string("1"));
}

void TestLineDb::reportFiguresEqualTheRows()
{
    const DbUrl url = fresh();
    auto c = openConnection(url);
    migrate(*c);
    // Station A: 3 passed, 1 failed at write on port p1; station B: 1 passed, 2 failed at
    // connect on p2, one of its passes the DevEUI of A's first module. One row before --since.
    RunInfo a = runNamed("A"), b = runNamed("B");
    auto put = [&](const RunInfo& run, const std::string& port, const std::string& dev, const std::string& uid,
                   const std::string& time, bool pass, const std::string& step) {
        Attempt x = attempt(dev, uid, time, pass);
        x.runId = run.runId;
        x.port = port;
        if (!pass) {
            x.failingStep = step;
            x.status = step == "connect" ? "no-answer" : "write-verify";
        }
        writeAttempt(*c, run, x, OnDuplicate::Flag, false);
    };
    put(a, "p0", "d0", "u0", "2024-04-30T23:00:00.000Z", true, "");
    put(a, "p1", "d1", "u1", "2024-05-01T08:10:00.000Z", true, "");
    put(a, "p1", "d2", "u2", "2024-05-01T08:20:00.000Z", true, "");
    put(a, "p1", "d3", "u3", "2024-05-01T09:05:00.000Z", false, "write");
    put(a, "p1", "d3", "u3", "2024-05-01T09:06:00.000Z", true, "");
    put(b, "p2", "", "", "2024-05-01T09:30:00.000Z", false, "connect");
    put(b, "p2", "", "", "2024-05-01T10:30:00.000Z", false, "connect");
    put(b, "p2", "d1", "u9", "2024-05-01T10:40:00.000Z", true, "");
    const Report r = report(*c, "2024-05-01T00:00:00.000Z");
    QCOMPARE(r.passed, 4u);
    QCOMPARE(r.failed, 3u);
    QCOMPARE(int(r.yields.size()), 2);
    QCOMPARE(r.yields[0].host + " " + r.yields[0].port, std::string("host-A p1"));
    QCOMPARE(r.yields[0].passed, 3u);
    QCOMPARE(r.yields[0].failed, 1u);
    QCOMPARE(r.yields[1].host + " " + r.yields[1].port, std::string("host-B p2"));
    QCOMPARE(r.yields[1].passed, 1u);
    QCOMPARE(r.yields[1].failed, 2u);
    QCOMPARE(int(r.failures.size()), 2);
    QCOMPARE(r.failures[0].step + " " + r.failures[0].status + " " + std::to_string(r.failures[0].count),
             std::string("connect no-answer 2"));
    QCOMPARE(r.failures[1].step + " " + std::to_string(r.failures[1].count), std::string("write 1"));
    QCOMPARE(int(r.duplicates.size()), 1);
    QCOMPARE(r.duplicates[0].uniqueId + " " + r.duplicates[0].holder, std::string("u9 u1"));
    QCOMPARE(int(r.hours.size()), 3);
    QCOMPARE(r.hours[0].hourUtc, std::string("2024-05-01T08"));
    QCOMPARE(r.hours[1].passed + r.hours[1].failed, 3u);
    QCOMPARE(r.hours[2].passed, 1u);

    const auto h = history(*c, "d3");
    QCOMPARE(int(h.size()), 2);
    QCOMPARE(h[0].result + " " + h[1].result, std::string("FAIL PASS"));
    QCOMPARE(h[1].attempt, 2u);
    QCOMPARE(int(history(*c, "u9").size()), 1);

    // The export: each DevEUI once, from the module that claimed it; u9's pass is left out.
    const auto keys = passedKeys(*c, "2024-05-01T00:00:00.000Z");
    QStringList devs;
    for (const Keys& k : keys)
        devs << QString::fromStdString(k.devEui + "/" + k.uniqueId);
    QCOMPARE(devs, QStringList({"d1/u1", "d2/u2", "d3/u3"}));
}

// The spool through the same calls a station makes: rows written while the server is
// stopped wait, in order, and go out once each when it is back.
void TestLineDb::spoolAcrossAServerRestart()
{
    pg_->psql("CREATE DATABASE spooled");
    DbUrl url;
    std::string error;
    QVERIFY(parseDbUrl(pg_->url("spooled"), url, error));
    Line line;
    line.open(url, runNamed("s1"), OnDuplicate::Flag);
    std::mutex m;
    std::vector<std::string> late;
    size_t lastWaiting = 0;
    line.startRetrying(std::chrono::milliseconds(200),
                       [&](const Attempt& a, const Verdict& v) {
                           std::lock_guard<std::mutex> g(m);
                           late.push_back(a.uniqueId + ":" + v.duplicate);
                       },
                       [&](const Backlog& b) {
                           std::lock_guard<std::mutex> g(m);
                           lastWaiting = b.waiting;
                       });
    Attempt first = attempt("e1", "m1", utcNowText());
    first.runId = "s1";
    QVERIFY(line.record(first).written);
    QVERIFY(pg_->stop());
    std::vector<std::string> uuids{first.uuid};
    for (int i = 0; i < 5; ++i) {
        // The third one carries the first one's DevEUI: found late.
        Attempt a = attempt(i == 2 ? "e1" : "f" + std::to_string(i), "n" + std::to_string(i), utcNowText());
        a.runId = "s1";
        const Recorded r = line.record(a);
        QVERIFY(!r.written);
        uuids.push_back(a.uuid);
    }
    QCOMPARE(line.backlog().waiting, size_t(5));
    QVERIFY(!line.backlog().since.empty());
    {
        std::lock_guard<std::mutex> g(m);
        QCOMPARE(lastWaiting, size_t(5));
    }
    QVERIFY(pg_->start());
    QTRY_COMPARE_WITH_TIMEOUT(line.backlog().waiting, size_t(0), 20000);
    line.finish(utcNowText());
    auto c = openConnection(url);
    const auto rows = c->query("SELECT uuid, late FROM attempts ORDER BY time_utc");
    QCOMPARE(int(rows.size()), 6);
    for (size_t i = 0; i < rows.size(); ++i) {
        QCOMPARE(rows[i][0], uuids[i]);
        QCOMPARE(rows[i][1], std::string(i == 0 ? "0" : "1"));
    }
    std::lock_guard<std::mutex> g(m);
    QCOMPARE(int(late.size()), 5);
    QCOMPARE(late[2], std::string("n2:other-module"));
    QCOMPARE(late[1], std::string("n1:"));
    QVERIFY(!c->value("SELECT ended FROM runs WHERE run_id = 's1'").empty());
}

// The README's grants for a station's role: a station's whole run works with them, and
// taking rows back does not.
void TestLineDb::stationRoleInsertsButCannotDelete()
{
    pg_->psql("CREATE DATABASE granted");
    DbUrl owner, station;
    std::string error;
    QVERIFY(parseDbUrl(pg_->url("granted"), owner, error));
    {
        auto c = openConnection(owner);
        migrate(*c);
        addRelease(*c, {"aa", "1.0", 100, utcNowText()});
    }
    pg_->psql("CREATE ROLE station1 LOGIN; GRANT CONNECT ON DATABASE granted TO station1;", "granted");
    pg_->psql("GRANT USAGE ON SCHEMA public TO station1; GRANT SELECT, INSERT ON ALL TABLES IN SCHEMA public TO station1;"
              " GRANT UPDATE (ended) ON runs TO station1;",
              "granted");
    std::string url = pg_->url("granted");
    url.replace(url.find("postgres@"), 9, "station1@");
    QVERIFY(parseDbUrl(url, station, error));
    Line line;
    line.open(station, runNamed("g1"), OnDuplicate::Flag);
    Attempt a = attempt("g1", "u1", utcNowText());
    QVERIFY(line.record(a).written);
    QCOMPARE(line.record(attempt("g1", "u2", utcNowText())).verdict.duplicate, std::string("other-module"));
    QCOMPARE(currentRelease(line.connection())->sha256, std::string("aa"));
    line.finish(utcNowText());
    QVERIFY(line.backlog().waiting == 0);
    auto c = openConnection(station);
    for (const char* sql : {"DELETE FROM attempts", "UPDATE attempts SET result = 'PASS'", "DELETE FROM identities"}) {
        try {
            c->exec(sql);
            QFAIL(sql);
        } catch (const Error& e) {
            QVERIFY2(QString(e.what()).contains("permission denied"), e.what());
        }
    }
    QVERIFY(!openConnection(owner)->value("SELECT ended FROM runs WHERE run_id = 'g1'").empty());
}

QTEST_GUILESS_MAIN(TestLineDb)
#include "tst_linedb.moc"
