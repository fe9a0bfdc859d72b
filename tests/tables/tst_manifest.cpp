// The manifest parser and the path sanitiser: tables of inputs, and random hostile paths
// read back the way POSIX and Win32 would read them.
#include "manifest/updatemanifest.h"
#include "manifest/updaterequest.h"

#include <QDir>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTest>

namespace {

const QUrl manifestUrl(QStringLiteral("https://cdn.quorvex.test/updates/manifest.json"));

QByteArray withFile(const QByteArray &entries, const QByteArray &top = QByteArray())
{
    return "{\"version\":\"2.0.0\"" + top + ",\"files\":[" + entries + "]}";
}

// Every field of the record in one list, so a partial overwrite shows.
QStringList fields(const UpdateManifest &m)
{
    QStringList parts;
    parts << m.remoteVersion.version << QString::number(m.remoteVersion.build) << m.minClientVersion
          << QString::number(m.totalSize) << m.changelog << m.date.toUTC().toString(Qt::ISODate)
          << QString::number(m.files.size());
    for (const UpdateFile &f : m.files)
        parts << f.path << f.hash << QString::number(f.size) << f.url.toString()
              << f.chunks.url.toString() + QLatin1Char(' ') + QString::number(f.chunks.size) +
                     QLatin1Char(' ') + f.chunks.hash;
    return parts;
}

// Why a clean path is unsafe under root, as POSIX or Win32 (trailing dots and spaces stripped
// from every segment) reads it; empty when it stays inside under harmless names.
QString problemWith(const QString &root, const QString &relative, bool win32)
{
    static const QRegularExpression device(
        QStringLiteral("(^|/)\\s*(CON|PRN|AUX|NUL|COM[0-9]|LPT[0-9])\\s*(\\.[^/]*)?(/|$)"),
        QRegularExpression::CaseInsensitiveOption);
    QStringList segments = (root + QLatin1Char('/') + relative).split(QLatin1Char('/'));
    for (QString &segment : segments) {
        while (win32 && (segment.endsWith(QLatin1Char('.')) || segment.endsWith(QLatin1Char(' '))))
            segment.chop(1);
    }
    const QString joined = QDir::cleanPath(segments.join(QLatin1Char('/')));
    if (!joined.startsWith(root + QLatin1Char('/'), Qt::CaseInsensitive))
        return QStringLiteral("leaves the folder: ") + joined;
    const QString inside = joined.mid(root.size() + 1);
    if (inside.contains(QLatin1Char(':')) || device.match(inside).hasMatch())
        return QStringLiteral("unsafe name: ") + joined;
    return QString();
}

} // namespace

class TestManifest : public QObject
{
    Q_OBJECT

private slots:
    void sanitize_data();
    void sanitize();
    void hostilePathsStayInside();
    void parse_data();
    void parse();
    void passwordsStayHidden();
};

void TestManifest::sanitize_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");
    const auto row = [](const char *input, const char *expected = "") {
        QTest::addRow("\"%s\"", input) << QString::fromUtf8(input) << QString::fromUtf8(expected);
    };
    row("./bin/client.exe", "bin/client.exe");
    row("bin\\data\\x.pak", "bin/data/x.pak");
    row("data//maps/./m1.bin", "data/maps/m1.bin");
    row("a/../b.pak", "b.pak");
    row("  data/x.pak \t", "data/x.pak");
    row("./ T", " T");
    row("a..b/.hidden/v1.2.pak", "a..b/.hidden/v1.2.pak");
    row("CONSOLE/COM10/nulls.txt", "CONSOLE/COM10/nulls.txt");
    row("COMA/lptx.pak", "COMA/lptx.pak");
    const QString rejected = QStringLiteral(
        "../x|a/../../x|a\\..\\..\\x|..|.|a/..||   |/etc/x|D:/x|D:x|data/file:stream|"
        "\\\\server\\share\\x|\\\\?\\C:\\x|a/.. /../x|.../x|bin/client.exe.|data/con.txt|a\tb/x|"
        "a.\u00a0/|x/y\u3000\\|COM\u00b9|lpt3.log");
    for (const QString &input : rejected.split(QLatin1Char('|')))
        QTest::addRow("\"%s\"", qUtf8Printable(input)) << input << QString();
    QTest::newRow("nul character") << QString::fromUtf8("a\0/../../x.pak", 14) << QString();
}

void TestManifest::sanitize()
{
    QFETCH(QString, input);
    QFETCH(QString, expected);
    QCOMPARE(sanitizeRelativePath(input), expected);
    QCOMPARE(sanitizeRelativePath(expected), expected.trimmed());
}

void TestManifest::hostilePathsStayInside()
{
    // QUORVEX_SEED replays a run; the seed is always printed so a failure can be replayed.
    bool given = false;
    const quint32 fixed = qEnvironmentVariable("QUORVEX_SEED").toUInt(&given);
    const quint32 seed = given ? fixed : QRandomGenerator::global()->generate();
    qInfo("QUORVEX_SEED=%u", seed);
    QRandomGenerator random(seed);
    const QStringList pieces =
        QStringLiteral(".. . / \\ C: : _ ... // a nul Com3 x. .txt \\\\?\\ \t bin ?")
            .split(QLatin1Char(' '))
            .replaceInStrings(QStringLiteral("_"), QStringLiteral(" "));
    int accepted = 0;
    for (int i = 0; i < 20000; ++i) {
        QString path;
        for (int n = random.bounded(1, 12); n > 0; --n)
            path += pieces.at(random.bounded(int(pieces.size())));
        const QString clean = sanitizeRelativePath(path);
        if (clean.isEmpty())
            continue;
        ++accepted;
        QString problem = problemWith(QStringLiteral("/srv/client"), clean, false);
        if (problem.isEmpty())
            problem = problemWith(QStringLiteral("C:/Games/Quorvex"), clean, true);
        QVERIFY2(problem.isEmpty(),
                 qPrintable(QStringLiteral("seed %1, \"%2\": %3").arg(seed).arg(path, problem)));
    }
    // A generator that only produced rejected paths would prove nothing.
    QVERIFY2(accepted > 500, qPrintable(QStringLiteral("seed %1").arg(seed)));
}

// A field read from a manifest, or with field "error" the message a refused one gives.
void TestManifest::parse_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<int>("field");
    QTest::addColumn<QString>("expected");
    const QByteArray v = R"({"version":"1",)";
    const QByteArray file = R"({"path":"a.pak","hash":"ab","url":"a.pak")";
    const QByteArray two = file + R"(,"size":100},)" + file + R"(,"size":200})";
    const QByteArray good = R"({"path":"ok.pak","hash":"ab","url":"ok.pak","size":3},)";
    constexpr int Version = 0, Build = 1, Min = 2, Total = 3, Path = 7, Hash = 8, Size = 9,
                  Url = 10, Chunks = 11, Error = -1;
    const auto row = [](const char *tag, const QByteArray &json, int field, const char *expected) {
        QTest::newRow(tag) << json << field << QString::fromUtf8(expected);
    };
    row("version untrimmed", R"({"version":" 1.2 "})", Version, " 1.2 ");
    row("build fraction", v + R"("build":7.5})", Build, "0");
    row("build above int32", v + R"("build":2147483648})", Build, "0");
    row("minimum and date", v + R"("min_client_version":" 1.0","date":"2026-12-06T14:34:49Z"})",
        Min, " 1.0");
    row("name when path not string", withFile(R"({"path":5,"name":"n.pak","hash":"ab","url":"x"})"),
        Path, "n.pak");
    row("hash trimmed lowered", withFile(R"({"path":"a","hash":"  ABCDEF01 ","url":"x"})"), Hash,
        "abcdef01");
    row("url relative", withFile(R"({"path":"a","hash":"ab","url":" files/a.pak "})"), Url,
        "https://cdn.quorvex.test/updates/files/a.pak");
    row("size truncated", withFile(file + R"(,"size":12.7})"), Size, "12");
    row("size string", withFile(file + R"(,"size":"12"})"), Size, "-1");
    row("size beyond int64", withFile(file + R"(,"size":1e300})"), Size, "9223372036854775807");
    row("total zero uses sum", withFile(two, R"(,"total_size":0)"), Total, "300");
    row("declared total wins", withFile(two, R"(,"total_size":50)"), Total, "50");
    row("no sizes no total", withFile(file + "}"), Total, "-1");
    const QByteArray big = file + R"(,"size":10000,"chunks":)";
    const QByteArray hex = QByteArray(63, 'a') + 'F';
    row("chunks resolved", withFile(big + R"({"url":" c/x ","size":100,"hash":")" + hex + "\"}}"),
        Chunks,
        "https://cdn.quorvex.test/updates/c/x 100 "
        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaf");
    for (const QByteArray &bad :
         {R"({"url":"c/x","size":101,"hash":")" + hex + "\"}", // above 1 % of the file
          R"({"url":"c/x","size":99.5,"hash":")" + hex + "\"}",
          R"({"url":"file:///c/x","size":100,"hash":")" + hex + "\"}",
          R"({"url":"c/x","size":100,"hash":")" + hex.chopped(1) + "\"}", QByteArray("[]")})
        row("chunks ignored", withFile(big + bad + "}"), Chunks, " -1 ");
    row("sum saturates", withFile(file + R"(,"size":1e300},)" + file + R"(,"size":1e300})"), Total,
        "9223372036854775807");

    const char *badPath = "Arquivo de update com path invalido.";
    row("array", "[1,2]", Error, "manifest.json invalido.");
    row("version number", R"({"version":3})", Error, "manifest.json sem campo version.");
    row("version spaces", withFile(good.chopped(1)).replace("\"2.0.0\"", "\"   \""), Error,
        "manifest.json sem campo version.");
    row("empty path beats name", withFile(good + R"({"path":"","name":"n","hash":"ab","url":"x"})"),
        Error, badPath);
    row("escaping path", withFile(good + R"({"path":"../up","hash":"ab","url":"x"})"), Error,
        badPath);
    row("element not object", withFile(good + "7"), Error, badPath);
    for (const char *owned : {"Version.JSON", "updater_config.json", ".update-staging/x.pak",
                              ".quorvex-updater.lock", "a.pak.quorvex-bak", "a.dll.Quorvex-Old", "b.Quorvex-NEW",
                              ".Quorvex-Chunks/x", "Updater.LOG", "updater.log.1"})
        row(owned, withFile(good + R"({"path":")" + owned + R"(","hash":"ab","url":"x"})"), Error,
            badPath);
    row("file url", withFile(good + R"({"path":"a.pak","hash":"ab","url":"file:///etc/x"})"), Error,
        "Arquivo 'a.pak' com URL de download invalida.");
    row("no hash names clean path", withFile(good + R"({"path":"./a.pak","url":"x"})"), Error,
        "Arquivo 'a.pak' sem hash SHA-256.");
    row("markers in path", withFile(good + R"({"path":"%2%1.pak","hash":"ab","url":" "})"), Error,
        "Arquivo '%2%1.pak' sem URL de download.");
}

void TestManifest::parse()
{
    QFETCH(QByteArray, json);
    QFETCH(int, field);
    QFETCH(QString, expected);
    UpdateManifest manifest;
    manifest.remoteVersion = {QStringLiteral("0.9"), 3};
    manifest.files.append({QStringLiteral("old.pak"), QStringLiteral("ff"), 1, manifestUrl});
    const QStringList before = fields(manifest);
    QString error = QStringLiteral("untouched");
    const bool ok = parseUpdateManifest(json, manifestUrl, &manifest, &error);
    QCOMPARE(ok, field >= 0);
    QCOMPARE(ok ? fields(manifest).value(field) : error, expected);
    if (ok) {
        QCOMPARE(error, QStringLiteral("untouched"));
        return;
    }
    // A refused manifest leaves the record as it was.
    QCOMPARE(fields(manifest), before);
    QVERIFY(!parseUpdateManifest(json, manifestUrl, nullptr, &error));
    QCOMPARE(error, QStringLiteral("Estrutura UpdateManifest ausente."));
}

// What the network layer says of a url is shown to the player without its password.
void TestManifest::passwordsStayHidden()
{
    const QUrl url(QStringLiteral("http://ana:s%40gredo@cdn.test/m.json"));
    QCOMPARE(shownUrl(url), QStringLiteral("http://ana@cdn.test/m.json"));
    QCOMPARE(withoutPassword(QStringLiteral("Error transferring %1 - %2")
                                 .arg(url.toString(), url.toString(QUrl::FullyEncoded)),
                             url),
             QStringLiteral(
                 "Error transferring http://ana@cdn.test/m.json - http://ana@cdn.test/m.json"));
}

QTEST_GUILESS_MAIN(TestManifest)
#include "tst_manifest.moc"
