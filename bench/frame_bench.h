#pragma once
// What the two frame benchmarks share: a source folder of 1,000 files with
// the picture under review among them, and the MyApp that reviews it.

#include <algorithm>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "app.h"
#include "files/listing.h"
#include "photo.h"

namespace trovix::bench {

// 999 empty files named like a camera's, plus the picture as "photo.<ext>".
class ReviewFolder {
public:
    ReviewFolder() : source_("trovix-frame-source"), destination_("trovix-frame-destination") {
        for (int i = 0; i < 999; ++i) {
            std::string name = source_ / ("IMG_" + std::to_string(100000 + i) + ".jpg");
            int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0) std::abort();
            ::close(fd);
        }
    }

    // Puts `picture` in the folder (a hard link) and sets up the app to
    // review it. Listing order is the folder's own, so the position is found.
    MyApp review(const std::string& picture, const std::string& extension) {
        if (!shown_.empty()) ::unlink(shown_.c_str());
        shown_ = source_ / ("photo." + extension);
        if (::link(picture.c_str(), shown_.c_str()) != 0) std::abort();
        MyApp app;
        app.source_folder = Path(source_.path());
        app.destination_folder = Path(destination_.path());
        app.images = load_images(source_.path());
        auto found = std::find(app.images.begin(), app.images.end(), Path(shown_));
        if (found == app.images.end()) std::abort();
        app.current_index = static_cast<std::size_t>(found - app.images.begin());
        return app;
    }

private:
    TempFolder source_;
    TempFolder destination_;
    std::string shown_;
};

struct FrameSubject {
    const char* name;
    const char* extension;
    Size size;
    bool (*write)(const std::string& path, Size size);
    bool (*bare_decode)(const std::string& path);
};

}  // namespace trovix::bench
