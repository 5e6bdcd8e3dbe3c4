/*
 * Builds the blocked response's HTML page as one string by splicing five base64 image constants
 * into data: URIs between raw-string pieces of markup. The page carries its own style sheet and
 * loads no outside resource, so showing it needs no further request through the proxy. Its one
 * anchor points at a custom-scheme URL, not at the network.
 */
#include "veltproxyd/ErrorPage.h"

namespace velt {

namespace {

// Images (PNG, and an icon file holding the 16x16 PNG), base64.
constexpr const char* kFaviconICO =
    "AAABAAEAEBAAAAEAIAB2AAAAFgAAAIlQTkcNChoKAAAADUlIRFIAAAAQAAAAEAgGAAAAH/P/"
    "YQAAAD1JREFUeNpjYKA2kJ146T8+TJFmvIYQqxmrIdgUoAO8hhDSjMsQrAYQAiPBAIoDkaxopDghUSUpUyUzkQMA1+"
    "j6yAiJoAoAAAAASUVORK5CYII=";
// The sizes="32x32" icon link uses this one; the 16x16 link uses kFavicon16.
constexpr const char* kFavicon32 =
    "iVBORw0KGgoAAAANSUhEUgAAACAAAAAgCAYAAABzenr0AAAAg0lEQVR42u2XwQ3AIAwDWaRDsxoLtS+"
    "eiDiJiSthiS93IBSS1v6Up4/"
    "XskqgFJkoPCSRBXdJZMMhCRbcJIFuNpMigUJXcUtEwagIJOCNWSD79PAtMODQLVwBFnwnoS9w34CEwJFCVF6K5T+"
    "jI99xeUMi0ZJJNKUSbbnEYCIxmkkMp+x8YPGQ3b7y2+wAAAAASUVORK5CYII=";
constexpr const char* kFavicon16 =
    "iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAYAAAAf8/"
    "9hAAAAPUlEQVR42mNgoDaQnXjpPz5MkWa8hhCrGash2BSgA7yGENKMyxCsBhACI8EAigORrGikOCFRJSlTJTORAwDX6PrI"
    "CImgCgAAAABJRU5ErkJggg==";
// 108x108, shown at 54x54.
constexpr const char* kProductIcon =
    "iVBORw0KGgoAAAANSUhEUgAAAGwAAABsCAYAAACPZlfNAAABiklEQVR42u3d0Q3CQAwD0FuEoVmNhWAHREvsPEsdoHm6r1"
    "6dc0SuzOP5ev/"
    "yMdHhQADDgQCWQIELRIIXDrUSrgWrHq0NqhauHaoKbhtWNNpWrDi07VBRcICC0MAEoQEJQgMRhAYgCM3gg9AMPAjNoMPQD"
    "DkIzICD0Aw2CM1Aw9CmvuC3qQZrQUrBqwC7K/FgW6CmwcHagLYVagocrGY0WDPQxoKlZCQYrDA0WLPQYDWhAQNWiXU32l/"
    "B2vI3MKcr7JTBCjtlwIABuwoMVhgaMGDAksG2BBgwYMCAAQMGDBgwYMCAAQMGDBgwYMCAAfN5xecVYMCAudexDwsYMGANY"
    "K5qB96vB+Z3o52nyw99M7GANYFBC8NS+zALS1dHI5bqohlY48GUg2l024Ol4FIrqQrZLb2/SprVoI9Dqu+ut2jAKg/"
    "7Vzw2HMGCZkOfxx5MWNC2YUELxIIWiAUtEAtaIBa0QCxogVjgAqGghWJtRTstAQUOFDRYlXBH5uMRCoEjMhzQxIcDmqhcm"
    "g/BlTVGAsu9rwAAAABJRU5ErkJggg==";
// 34x34, shown at 17x17.
constexpr const char* kGearIcon =
    "iVBORw0KGgoAAAANSUhEUgAAACIAAAAiCAYAAAA6RwvCAAAAa0lEQVR42u2YQQoAIAgE/f/"
    "VB9c1AqFMaa0VvLqDaWkiL5iqttH/"
    "BJnFLQ8X3AWwgFyAXtHQbGVDLMPAgMAcDWsEEuQ0WBhMVFrrg2S0nismQWBB2DXwFxrfGs4jnEfK1wjMggW1cvI34LZ1CN"
    "rMW1kfsy8AAAAASUVORK5CYII=";

}  // namespace

// Each raw-string piece ends just after "base64," inside an attribute, and the next piece begins
// with the closing quote. That keeps each constant wholly inside its attribute value, so an image
// constant must hold only base64 characters and never a quote.
std::string errorPageHTML() {
    std::string page;
    page += R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Unsafe traffic blocked - Quillon</title>
<link rel="icon" type="image/x-ico" href="data:image/x-ico;base64,)";
    page += kFaviconICO;
    page += R"(">
<link rel="icon" type="image/png" sizes="32x32" href="data:image/png;base64,)";
    page += kFavicon32;
    page += R"(">
<link rel="icon" type="image/png" sizes="16x16" href="data:image/png;base64,)";
    page += kFavicon16;
    page += R"(">
<style>
html, body { background: #fff; margin: 0; }
body { padding: 10% 12% 1%; font-family: 'Helvetica Neue', Helvetica, Arial, 'Lucida Grande', sans-serif; }
.content { max-width: 413px; }
h1 { position: relative; padding-top: 78px; margin: 0 0 16px; font-size: 23px; font-weight: 400; color: #4f4f4f; }
h1 img { position: absolute; top: 0; left: 0; width: 54px; height: 54px; }
p { font-size: 15px; color: #555; line-height: 20px; }
p.note { font-size: 11px; color: #939393; line-height: 18px; }
a { color: #1d91d2; text-decoration: none; }
.gear { width: 17px; height: 17px; vertical-align: middle; }
.hidden { position: absolute; width: 1px; height: 1px; overflow: hidden; clip: rect(0 0 0 0); }
</style>
</head>
<body>
<div class="content">
<h1><img alt="" src="data:image/png;base64,)";
    page += kProductIcon;
    // The heading's icon is absolutely positioned at its top left, and the h1's 78px top padding
    // leaves room for the 54px image above the text. Changing one size means changing the other.
    page += R"(">Unsafe traffic blocked.</h1>
<p>Quillon is restricting your computer's network access because you have OverVelt turned on in Quillon's preferences.</p>
<p>To regain access, secure your connection with Quillon or add this network to your list of trusted networks if you consider it a secure connection.</p>
<p class="note">You can change your <a href="quillon:///preferences/networks/">OverVelt preferences</a> any time by selecting the <img class="gear" alt="" src="data:image/png;base64,)";
    page += kGearIcon;
    // The visually hidden span keeps the word "gear" in the text for readers that skip images (the
    // image's alt is empty), while sighted users see the icon inline.
    page +=
        R"("><span class="hidden">gear</span> icon in the Quillon app and selecting "Preferences."</p>
</div>
</body>
</html>
)";
    // The page is built anew on every call; nothing is cached here.
    return page;
}

}  // namespace velt
