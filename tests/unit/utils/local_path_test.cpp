#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "ovtessal/core/exceptions.h"
#include "ovtessal/core/local_path.h"
#include "qt_printers.h"

using namespace ovtessal;

// Every form a path arrives in gives the one reference and the one stored value the database
// has always kept.
TEST(LocalPath, ReferencesAndStoredForms) {
  struct Case {
    QString given;
    QString ref;
    QString stored;
  };
  const Case cases[] = {
      {"", "", "/"},           {".", "", "/"},           {"/", "", "/"},
      {"//", "", "/"},         {"a", "a", "/a"},         {"a/b c", "a/b c", "/a/b c"},
      {"/a/b", "a/b", "/a/b"}, {"//a/b", "a/b", "/a/b"}, {"./a", "./a", "/./a"},
  };
  for (const Case &c : cases) {
    const LocalRef ref(c.given);
    EXPECT_EQ(ref.text(), c.ref) << c.given.toStdString();
    EXPECT_EQ(ref.is_root(), c.ref.isEmpty()) << c.given.toStdString();
    EXPECT_EQ(ref.stored(), c.stored) << c.given.toStdString();
  }
  // Any path: "/" separators, a leading "/" added where there is none, drives kept as they are.
  EXPECT_EQ(stored_path(""), "/");
  EXPECT_EQ(stored_path("."), "/");
  EXPECT_EQ(stored_path("a/b"), "/a/b");
  EXPECT_EQ(stored_path("//a"), "//a");
  // References are built and taken apart the same way below the root as at it.
  EXPECT_EQ(join_ref("", "a"), "a");
  EXPECT_EQ(join_ref("/", "a"), "a");
  EXPECT_EQ(join_ref("a/b", "c"), "a/b/c");
  EXPECT_EQ(parent_ref("a/b/c"), "a/b");
  EXPECT_EQ(parent_ref("a"), "");
  EXPECT_EQ(parent_ref("/a"), "");
  EXPECT_EQ(ref_name("a/b/c"), "c");
  EXPECT_EQ(ref_name("a"), "a");
  EXPECT_EQ(stored_path("a\\b"), "/a/b");
  EXPECT_EQ(stored_path("C:\\Users\\x"), "C:/Users/x");
  EXPECT_EQ(stored_path("/home/u/file"), "/home/u/file");
}

TEST(LocalPath, RootResolvesLinksAndKeepsReferencesInside) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const QString real = QDir(tmp.path()).canonicalPath() + "/real";
  ASSERT_TRUE(QDir().mkpath(real + "/a/b"));
  const QString link = tmp.path() + "/link";
  ASSERT_TRUE(QFile::link(real, link));

  const LocalRoot root(link + "/");
  EXPECT_EQ(root.folder(), real);
  EXPECT_EQ(root.absolute(""), real);
  EXPECT_EQ(root.absolute("/"), real);
  EXPECT_EQ(root.absolute("/a/b"), real + "/a/b");
  EXPECT_EQ(root.absolute("a/./b/../b"), real + "/a/b");
  for (const QString bad : {"..", "/../x", "a/../../real2"})
    EXPECT_THROW(root.absolute(bad), ValueError) << bad.toStdString();

  EXPECT_EQ(root.reference(link + "/a/b"), "a/b");
  EXPECT_EQ(root.reference(real + "/a/new"), "a/new");
  EXPECT_EQ(root.reference(real), "");
  EXPECT_EQ(root.reference(real + "2/a"), "");
}
