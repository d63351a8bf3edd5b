// The error kinds: which generic handler catches each, and their messages.
#include "ovtessal/core/constants.h"
#include "ovtessal/core/exceptions.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <functional>

using namespace ovtessal;

namespace {

// The generic handler that took an error, as reported by caught_as. Each row of the table below
// expects one of these families.
enum class Kind { Tessal, Value, OS };

// One error to raise and what is expected of it. The throw is wrapped in a callable because the
// test runs it twice, once to find its family and once to read its text.
struct ErrorCase {
  const char *label;
  std::function<void()> raise;
  Kind kind;
  const char *message; // nullptr: not checked
  // GoogleTest finds this friend by argument-dependent lookup and prints the label of a failing
  // row instead of the raw bytes of the struct.
  friend void PrintTo(const ErrorCase &c, std::ostream *os) { *os << c.label; }
};

// Sorts an error by the first handler that matches, in the order Tessal, Value, OS. An error of
// none of these types leaves the function and fails the running test.
Kind caught_as(const std::function<void()> &raise) {
  try {
    raise();
  } catch (const TessalError &) {
    return Kind::Tessal;
  } catch (const ValueError &) {
    return Kind::Value;
  } catch (const OSError &) {
    return Kind::OS;
  }
  // Reached only when raise returned normally. It stands outside the try block, so none of the
  // handlers above can take it for a result.
  throw std::logic_error("nothing raised");
}

// Reads the text through the std::exception base, so it covers all three families with one
// handler. A callable that throws nothing gives a null string.
QString message_of(const std::function<void()> &raise) {
  try {
    raise();
  } catch (const std::exception &error) {
    return QString::fromStdString(error.what());
  }
  return QString();
}

} // namespace

class ErrorKinds : public testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorKinds, CaughtByTheirGenericHandlerWithTheirText) {
  const ErrorCase &c = GetParam();
  EXPECT_EQ(caught_as(c.raise), c.kind);
  // Without this guard a nullptr would become a null QString, which equals only an empty text, and
  // rows that leave the message open would fail.
  if (c.message != nullptr) {
    EXPECT_EQ(message_of(c.raise), QString::fromUtf8(c.message));
  }
}

// The last argument turns each label into part of the test name, so labels must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorKinds,
    testing::Values(
        ErrorCase{"DocumentAlreadyLocked", [] { throw DocumentAlreadyLocked("bob"); }, Kind::Tessal,
                  "Document already locked by 'bob'"},
        ErrorCase{"EngineInitError", [] { throw EngineInitError("acc"); }, Kind::Tessal,
                  "Engine initialization error for acc"},
        ErrorCase{
            "InvalidSSLCertificate", [] { throw InvalidSSLCertificate(); }, Kind::Tessal,
            "Invalid SSL certificate. Use 'ca-bundle' (or 'ssl-no-verify') option to tune SSL behavior."},
        ErrorCase{"MissingClientSSLCertificate", [] { throw MissingClientSSLCertificate(); }, Kind::Tessal,
                  "No client-side SSL certificate. Use 'cert-file' and 'cert-key-file'."},
        ErrorCase{"MissingXattrSupport", [] { throw MissingXattrSupport("/mnt/fat"); }, Kind::Tessal,
                  "'/mnt/fat' is located on a filesystem that does not support extended attributes."},
        ErrorCase{"EncryptedSSLCertificateKey", [] { throw EncryptedSSLCertificateKey(); }, Kind::Tessal,
                  "Client-side SSL certificate key is encrypted. Please use an unencrypted key with "
                  "'cert-key-file'."},
        ErrorCase{"ScrollDescendantsError", [] { throw ScrollDescendantsError("{}"); }, Kind::Tessal,
                  "ScrollDescendants returned a bad value: {}"},
        ErrorCase{"DownloadPaused", [] { throw DownloadPaused(3); }, Kind::Tessal, nullptr},
        ErrorCase{"UploadCancelled", [] { throw UploadCancelled(3); }, Kind::Tessal, nullptr},
        ErrorCase{"ThreadInterrupt", [] { throw ThreadInterrupt(); }, Kind::Tessal, nullptr},
        ErrorCase{"DuplicationDisabledError", [] { throw DuplicationDisabledError(); }, Kind::Value, nullptr},
        ErrorCase{"ParentNotSynced", [] { throw ParentNotSynced("a/b", "a"); }, Kind::Value,
                  "Parent folder of 'a/b', 'a' is not bound to a remote folder"},
        ErrorCase{"UnknownDigest", [] { throw UnknownDigest("xyz"); }, Kind::Value, "Unknown digest 'xyz'"},
        ErrorCase{"UnknownPairState", [] { throw UnknownPairState("resolved", "created"); }, Kind::Value,
                  "Unknown pair state for 'resolved' and 'created'"},
        ErrorCase{"NotFound", [] { throw NotFound(); }, Kind::OS, nullptr},
        ErrorCase{
            "NoAssociatedSoftware", [] { throw NoAssociatedSoftware("a.xyz", "application/x-xyz"); },
            Kind::OS,
            "There is currently no associated software to open the file a.xyz. Please install an "
            "appropriate software that can handle files with the mimetype 'application/x-xyz' and retry."}),
    [](const testing::TestParamInfo<ErrorCase> &info) { return std::string(info.param.label); });

// With a file name alone, the constructor works out the type itself: "report.pdf" gives
// "application/pdf", and the message carries that guess.
TEST(ErrorKinds, NoAssociatedSoftwareGuessesTheMimeType) {
  const NoAssociatedSoftware error("report.pdf");
  EXPECT_EQ(error.filename, "report.pdf");
  EXPECT_EQ(error.mimetype, "application/pdf");
  EXPECT_TRUE(error.message().endsWith("with the mimetype 'application/pdf' and retry.")) << error.what();
}

// The handler types are part of the check: an error outside the expected family would pass them
// by, escape the test body and fail it.
TEST(ErrorKinds, PausedAndCancelledTransfersKeepTheirIdAndFamily) {
  try {
    throw UploadPaused(42);
  } catch (const TransferPaused &error) {
    EXPECT_EQ(error.transfer_id, 42);
  }
  try {
    throw UploadCancelled(43);
  } catch (const TransferCancelled &error) {
    EXPECT_EQ(error.transfer_id, 43);
  }
}

TEST(Constants, DocumentIdPatternTakesHexadecimalDigitsInEitherCase) {
  // The anchors make the whole text count, since hasMatch is also true for a match in the middle
  // of a longer text.
  const QRegularExpression pattern(QStringLiteral("^%1$").arg(DOC_UID_REG));
  EXPECT_TRUE(pattern.match("2f1f8a3c-0000-4000-8000-00000000abcd").hasMatch());
  EXPECT_TRUE(pattern.match("2F1F8A3C-0000-4000-8000-00000000ABCD").hasMatch());
  // Characters between "0" and "f" in the character table that are not hexadecimal digits.
  for (const char *id : {"2f1f8a3c-0000-4000-8000-00000000abc:", "2f1f8a3c-0000-4000-8000-00000000abcZ",
                         "2f1f8a3c-0000-4000-8000-00000000abc_", "2f1f8a3c-0000-4000-8000-00000000abcg"}) {
    // Each id differs from the accepted one only in its last character. ':' comes right after '9',
    // and 'Z' and '_' lie between 'F' and 'a', so a range written as 0-f would accept them; 'g'
    // tests the end just past 'f'.
    EXPECT_FALSE(pattern.match(id).hasMatch()) << id;
  }
}

TEST(Constants, TransferStatusValues) {
  // The lookup itself reports 5 as no status. Falling back to DONE happens when a row is read, as
  // the StoredStatus cases show.
  EXPECT_FALSE(transfer_status_from_value(5).has_value()) << "5 is not used";
  EXPECT_EQ(transfer_status_from_value(6), TransferStatus::CANCELLED);
  // An optional equals a plain value only when it holds that value, so this line also fails if the
  // text is not recognised.
  EXPECT_EQ(del_action_from_text("delete_server"), DelAction::DEL_SERVER);
  EXPECT_EQ(to_text(DelAction::UNSYNC), "unsync");
  EXPECT_FALSE(del_action_from_text("trash").has_value());
}
