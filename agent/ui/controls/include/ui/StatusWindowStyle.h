#pragma once
// The popover's fonts and centred paragraph style, shared by every view of it.
//
// Each font is the "Helvetica Neue" family with the face, traits and size below, made on first
// read and kept; when the system has no such font, the system font of the same size and weight is
// made and kept instead:
//   normalStatusFont      -, regular, 13 pt       boldStatusFont   bold, 13 pt
//   tallSkinnyStatusFont  "UltraLight", 29 pt     normalButtonFont regular, 16 pt
//   smallButtonFont       "Light", 11 pt
// Every property can also be set; a set value is returned from then on.
//
// Threading: main thread only. The one instance lives for the whole process.

#include <QFont>
#include <QString>
#include <QTextOption>
#include <optional>

namespace velt::ui {

class StatusWindowStyle {
  public:
    // Symbolic trait mask for helveticaNeueWithFace.
    static constexpr unsigned kBoldTrait = 2;

    static StatusWindowStyle& sharedStyle();

    const QFont& normalStatusFont();
    const QFont& boldStatusFont();
    const QFont& tallSkinnyStatusFont();
    const QFont& normalButtonFont();
    const QFont& smallButtonFont();
    const QTextOption& paragraphStyleCentered();

    void setNormalStatusFont(const QFont& font) { normalStatusFont_ = font; }
    void setBoldStatusFont(const QFont& font) { boldStatusFont_ = font; }
    void setTallSkinnyStatusFont(const QFont& font) { tallSkinnyStatusFont_ = font; }
    void setNormalButtonFont(const QFont& font) { normalButtonFont_ = font; }
    void setSmallButtonFont(const QFont& font) { smallButtonFont_ = font; }
    void setParagraphStyleCentered(const QTextOption& style) { paragraphStyleCentered_ = style; }

    // "Helvetica Neue" with `face` (when given), the traits of `traits` (when non-zero) at `size`
    // points; nullopt when the system has no such font.
    static std::optional<QFont> helveticaNeueWithFace(const std::optional<QString>& face,
                                                      unsigned traits, double size);

    StatusWindowStyle(const StatusWindowStyle&) = delete;
    StatusWindowStyle& operator=(const StatusWindowStyle&) = delete;

  private:
    StatusWindowStyle() = default;

    std::optional<QFont> normalStatusFont_;
    std::optional<QFont> boldStatusFont_;
    std::optional<QFont> tallSkinnyStatusFont_;
    std::optional<QFont> normalButtonFont_;
    std::optional<QFont> smallButtonFont_;
    std::optional<QTextOption> paragraphStyleCentered_;
};

}  // namespace velt::ui
