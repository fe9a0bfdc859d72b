#include "publish/signingbackend.h"

#include "files/failure.h"
#include "manifest/cnghandles.h"
#include "manifest/signaturebackend.h"

#include <QCryptographicHash>

using namespace signature_detail;

namespace {

// A P-256 key as PKCS#8 takes one form: version 0, id-ecPublicKey with prime256v1, then an
// ECPrivateKey holding d and the public point (the form OpenSSL writes too). Windows can read
// and write PKCS#8 in crypt32 and ncrypt, but wine has neither, so the form is laid out here
// and CNG does all the curve work.
constexpr int HeadSize = 36;
constexpr char Head[HeadSize + 1] = "\x30\x81\x87\x02\x01\x00\x30\x13\x06\x07\x2a\x86\x48\xce"
                                    "\x3d\x02\x01\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07\x04"
                                    "\x6d\x30\x6b\x02\x01\x01\x04\x20";
constexpr int MiddleSize = 6;
constexpr char Middle[MiddleSize + 1] = "\xa1\x44\x03\x42\x00\x04";
constexpr int Pkcs8Size = HeadSize + CoordinateSize + MiddleSize + 2 * CoordinateSize;

const QByteArray BeginLine("-----BEGIN PRIVATE KEY-----");
const QByteArray EndLine("-----END PRIVATE KEY-----");

// BCRYPT_ECCKEY_BLOB, then X, Y and (private blobs) d.
constexpr int BlobHeadSize = int(sizeof(BCRYPT_ECCKEY_BLOB));
constexpr int PrivateBlobSize = BlobHeadSize + 3 * CoordinateSize;

PUCHAR bytes(QByteArray &data)
{
    return reinterpret_cast<PUCHAR>(data.data());
}

QByteArray toPem(const QByteArray &der)
{
    QByteArray base64 = der.toBase64();
    QByteArray pem = BeginLine + '\n';
    for (qsizetype at = 0; at < base64.size(); at += 64)
        pem += base64.mid(at, 64) + '\n';
    pem += EndLine + '\n';
    signing_detail::wipe(&base64);
    return pem;
}

// The private blob CNG imports, from a key file's text; empty when it is not that form.
QByteArray privateBlobFromPem(const QByteArray &pem)
{
    const qsizetype begin = pem.indexOf(BeginLine);
    const qsizetype end = pem.indexOf(EndLine);
    if (begin < 0 || end < begin)
        return QByteArray();
    QByteArray text = pem.mid(begin + BeginLine.size(), end - begin - BeginLine.size());
    text.replace('\r', QByteArray()).replace('\n', QByteArray());
    QByteArray::FromBase64Result decoded = QByteArray::fromBase64Encoding(
        text, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    signing_detail::wipe(&text);
    QByteArray &der = decoded.decoded;
    QByteArray blob;
    if (decoded && der.size() == Pkcs8Size &&
        der.startsWith(QByteArray::fromRawData(Head, HeadSize)) &&
        der.mid(HeadSize + CoordinateSize, MiddleSize) ==
            QByteArray::fromRawData(Middle, MiddleSize)) {
        const BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PRIVATE_P256_MAGIC, CoordinateSize};
        blob = QByteArray(reinterpret_cast<const char *>(&header), BlobHeadSize) +
               der.right(2 * CoordinateSize) + der.mid(HeadSize, CoordinateSize);
    }
    signing_detail::wipe(&der);
    return blob;
}

} // namespace

namespace signing_detail {

bool generateKey(QByteArray *pem, QByteArray *spki, QString *error)
{
    const cng::Provider ecdsa(BCRYPT_ECDSA_P256_ALGORITHM);
    cng::KeyHandle key;
    ULONG size = 0;
    QByteArray blob(PrivateBlobSize, '\0');
    if (!ecdsa.handle || BCryptGenerateKeyPair(ecdsa.handle, &key.handle, 256, 0) < 0 ||
        BCryptFinalizeKeyPair(key.handle, 0) < 0 ||
        BCryptExportKey(key.handle, nullptr, BCRYPT_ECCPRIVATE_BLOB, bytes(blob),
                        ULONG(blob.size()), &size, 0) < 0 ||
        size != ULONG(blob.size())) {
        wipe(&blob);
        return fail(error, QStringLiteral("CNG could not generate a P-256 key"));
    }
    const QByteArray point = blob.mid(BlobHeadSize, 2 * CoordinateSize);
    QByteArray d = blob.right(CoordinateSize);
    QByteArray der = QByteArray::fromRawData(Head, HeadSize) + d +
                     QByteArray::fromRawData(Middle, MiddleSize) + point;
    *pem = toPem(der);
    *spki = spkiFromPoint(point);
    wipe(&der);
    wipe(&d);
    wipe(&blob);
    return true;
}

bool signWithKey(const QByteArray &pem, const QByteArray &message, QByteArray *signature,
                 QByteArray *spki, QString *error)
{
    QByteArray blob = privateBlobFromPem(pem);
    if (blob.isEmpty())
        return fail(error, QStringLiteral("it holds no unencrypted P-256 key in PKCS#8 PEM form "
                                          "(\"BEGIN PRIVATE KEY\"), the form QuorvexPublish "
                                          "writes"));
    const cng::Provider ecdsa(BCRYPT_ECDSA_P256_ALGORITHM);
    cng::KeyHandle key;
    const bool imported =
        ecdsa.handle && BCryptImportKeyPair(ecdsa.handle, nullptr, BCRYPT_ECCPRIVATE_BLOB,
                                            &key.handle, bytes(blob), ULONG(blob.size()), 0) >= 0;
    *spki = spkiFromPoint(blob.mid(BlobHeadSize, 2 * CoordinateSize));
    wipe(&blob);
    if (!imported)
        return fail(error, QStringLiteral("CNG refused the key"));

    QByteArray digest = QCryptographicHash::hash(message, QCryptographicHash::Sha256);
    QByteArray rs(SignatureSize, '\0');
    ULONG size = 0;
    if (BCryptSignHash(key.handle, nullptr, bytes(digest), ULONG(digest.size()), bytes(rs),
                       ULONG(rs.size()), &size, 0) < 0 ||
        size != ULONG(rs.size()))
        return fail(error, QStringLiteral("CNG could not sign"));
    *signature = rs;
    return true;
}

void wipe(QByteArray *secret)
{
    SecureZeroMemory(secret->data(), size_t(secret->size()));
}

} // namespace signing_detail
