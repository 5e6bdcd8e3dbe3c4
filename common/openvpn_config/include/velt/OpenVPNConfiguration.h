#pragma once
// OpenVPN's whole configuration as one text file, written fresh for every start of OpenVPN.
//
// Text format, one entry per directive in list order: a bare key ("client\n"); a key, a blank and a
// one-line value ("dev tun\n"); or, for an EmbeddedOpenVPNParameter (even of one line) and for a
// value with line feeds, an inline block ("<ca>\n...\n</ca>\n"). Nothing else is written.
//
// The file holds the client's private key: it is created 0600 with an exclusive create in the
// daemon's root-only temporary folder, written whole and checked, then renamed into place, so no
// reader ever sees a partial or world-readable file. Keys and one-line values with a line feed are
// refused rather than written, since a line feed would inject a directive.
//
// Used on veltd's main thread only.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plat/value.h"

namespace velt {

class OpenVPNParameter {
  public:
    // A directive from a value and a key. nullopt when the key or the value holds a line feed, or
    // when the value is present but not a string. An absent value gives a bare directive.
    static std::optional<OpenVPNParameter> param(const std::optional<plat::Value>& value,
                                                 const std::string& key);
    static std::optional<OpenVPNParameter> param(const std::string& value, const std::string& key);
    static std::optional<OpenVPNParameter> param(const char* value, const std::string& key) {
        return param(std::string(value), key);
    }
    // A bare directive; nullopt when the key holds a line feed.
    static std::optional<OpenVPNParameter> initWithKey(const std::string& key);
    // The text, or nullopt when it contains "\n".
    static std::optional<std::string> basicStringCheck(const std::string& text);
    // `text` as one argument of a directive line however it reads: in double quotes, with every
    // backslash and double quote escaped by a backslash (OpenVPN's configuration reader takes a
    // quoted argument whole, blanks included, and drops those escapes).
    static std::string quotedArgument(std::string_view text);

    const std::string& key() const { return key_; }
    const std::optional<std::string>& param() const { return param_; }
    // True for an inline block (made by EmbeddedOpenVPNParameter).
    bool isEmbedded() const { return embedded_; }

    // "<class> - Key:<key>, Param:<value>". An inline block's content is never shown: it may be a
    // private key.
    std::string description() const;

  protected:
    OpenVPNParameter(std::string key, std::optional<std::string> param, bool embedded)
        : key_(std::move(key)), param_(std::move(param)), embedded_(embedded) {}

  private:
    std::string key_;
    std::optional<std::string> param_;
    bool embedded_;
};

class EmbeddedOpenVPNParameter : public OpenVPNParameter {
  public:
    // The lines joined with "\n" as an inline block. nullopt when `lines` is not an array of
    // strings, when the joined text holds "<" or ">" (it would end the block early), or when the
    // key holds a line feed.
    static std::optional<OpenVPNParameter> embeddedParam(const plat::Value& lines,
                                                         const std::string& key);
    static std::optional<OpenVPNParameter> embeddedParam(const std::vector<std::string>& lines,
                                                         const std::string& key);

  private:
    EmbeddedOpenVPNParameter(std::string key, std::string param);
};

class OpenVPNConfiguration {
  public:
    // Fixes the path ("velt.<yyyyMMddHHmmss>.conf" in `folder`, by default veltd's temporary
    // folder) and writes the file at once. Check writeSucceeded() (or call writeToDisk() again).
    explicit OpenVPNConfiguration(std::vector<OpenVPNParameter> params,
                                  std::optional<std::string> folder = std::nullopt);

    // Append / remove, then rewrite the whole file. Return the write's result.
    bool addParam(OpenVPNParameter param);
    bool removeParamWithKey(const std::string& text);
    // The first directive whose key contains `text`, ignoring case (a substring match).
    const OpenVPNParameter* paramWithKey(const std::string& text) const;

    // The file's text; nullopt for an empty list.
    std::optional<std::string> configText() const;
    // Removes the file at the path, then (for a non-empty list) writes it as described above. False
    // when the file could not be written; no partial file is left.
    bool writeToDisk();
    bool writeSucceeded() const { return lastWriteOK_; }

    const std::string& path() const { return path_; }
    const std::vector<OpenVPNParameter>& params() const { return params_; }

  private:
    static std::string initPath(const std::string& folder);
    std::string folder_;
    std::string path_;
    std::vector<OpenVPNParameter> params_;
    bool lastWriteOK_ = false;
};

}  // namespace velt
