/*
 * Looks up a file name's ending in one fixed table, which gives both the media type and the
 * container. Both public functions go through the same search and differ only in the column they
 * read and in what they return when no row matches. Nothing is opened or changed, so calls need no
 * order.
 */
#include "file_types.h"

#include "text.h"

namespace dl {

namespace {

struct FileType {
    const char *extension;
    const char *media_type;
    Container container; // unknown: the fill of auto mode is zeros
};

// Extensions must be in lower case, since the name is lowered before the comparison and the rows
// are not. The leading dot is part of the match: "a.m2ts" does not end in ".ts", so the order of
// the rows does not matter here. A row may give a media type and still have an unknown container.
const FileType file_types[] = {
    {".mp4", "video/mp4", Container::mp4},
    {".m4v", "video/mp4", Container::mp4},
    {".mkv", "video/x-matroska", Container::matroska},
    {".webm", "video/webm", Container::matroska},
    {".ts", "video/mp2t", Container::mpeg_ts},
    {".m2ts", "video/mp2t", Container::m2ts},
    {".mts", "video/mp2t", Container::m2ts},
    {".avi", "video/x-msvideo", Container::avi},
    {".divx", "video/x-msvideo", Container::unknown},
    {".mov", "video/quicktime", Container::mp4},
    {".mpg", "video/mpeg", Container::mpeg_ps},
    {".mpeg", "video/mpeg", Container::mpeg_ps},
    {".mpe", "video/mpeg", Container::unknown},
    {".m2v", "video/mpeg", Container::unknown},
    {".vob", "video/mpeg", Container::mpeg_ps},
    {".flv", "video/x-flv", Container::flv},
    {".f4v", "video/mp4", Container::unknown},
    {".wmv", "video/x-ms-wmv", Container::unknown},
    {".asf", "video/x-ms-asf", Container::unknown},
    {".ogv", "video/ogg", Container::unknown},
    {".ogm", "video/ogg", Container::unknown},
    {".3gp", "video/3gpp", Container::unknown},
    {".rm", "application/vnd.rn-realmedia", Container::unknown},
    {".rmvb", "application/vnd.rn-realmedia-vbr", Container::unknown},
    {".mp3", "audio/mpeg", Container::mp3},
    {".mp2", "audio/mpeg", Container::unknown},
    {".m4a", "audio/mp4", Container::mp4},
    {".aac", "audio/aac", Container::adts},
    {".ogg", "audio/ogg", Container::unknown},
    {".oga", "audio/ogg", Container::unknown},
    {".opus", "audio/ogg", Container::unknown},
    {".flac", "audio/flac", Container::unknown},
    {".wav", "audio/wav", Container::unknown},
    {".wma", "audio/x-ms-wma", Container::unknown},
    {".mka", "audio/x-matroska", Container::matroska},
    {".ac3", "audio/ac3", Container::unknown},
};

// The pointer leads into the static table, so it stays valid and must not be freed; null means no
// row matched.
const FileType *type_of(const std::string &name)
{
    const std::string lowered = ascii_lower(name);
    for (const FileType &type : file_types) {
        if (lowered.ends_with(type.extension))
            return &type;
    }
    return nullptr;
}

} // namespace

std::string media_type(const std::string &name)
{
    const FileType *type = type_of(name);
    return type != nullptr ? type->media_type : "application/octet-stream";
}

Container container_by_name(const std::string &name)
{
    const FileType *type = type_of(name);
    // Unknown stands both for a name without a row and for a row such as ".wmv"; a caller like
    // choose_fill cannot tell them apart.
    return type != nullptr ? type->container : Container::unknown;
}

} // namespace dl
