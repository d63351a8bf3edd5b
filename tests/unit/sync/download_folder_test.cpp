/*
 * Checks how a remote reference becomes a temporary download folder directly below a given root,
 * named by the part after the last '#' or by a digest of fixed length.
 */
#include "ovtessal/engine/processor.h"

#include <gtest/gtest.h>

using namespace ovtessal;

namespace {

TEST(DownloadFolderTest, OnlySafeServerIdsNameTheFolder) {
  const QString root = "/home/u/Orvane Tessal/.partials";
  EXPECT_EQ(Processor::tmp_download_folder(root, "defaultFileSystemItemFactory#default#9d57d97a-82a7"),
            root + "/9d57d97a-82a7");
  // Anything that is not one plain name is replaced by its hash, inside the folder.
  for (const QString &ref : QStringList{"defaultFileSystemItemFactory#default#..", "x#../../etc", "x#a/b",
                                        "x#", "x#a\\b", "x#.", QString("x#") + QString(300, 'a')}) {
    const QString folder = Processor::tmp_download_folder(root, ref);
    EXPECT_TRUE(folder.startsWith(root + "/")) << ref.toStdString() << " -> " << folder.toStdString();
    // The 300 plain letters are hashed for their length alone, and an empty id gets a name of its
    // own instead of pointing at the root.
    EXPECT_EQ(folder.mid(root.size() + 1).size(), 64) << ref.toStdString();
    EXPECT_FALSE(folder.mid(root.size() + 1).contains('/'));
  }
}

} // namespace
