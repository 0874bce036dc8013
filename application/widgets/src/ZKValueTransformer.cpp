/*
 * Keeps a process-wide registry from names to shared transformers that turn a zk::Value into a
 * ZKTransformedValue carrying text, a style or an image name.
 * ZKRegisterApplicationValueTransformers fills the registry with the application's entries.
 * Callers then fetch instances by name, as valueStringWithTransformer does, instead of
 * constructing them. Registering under an existing name replaces the earlier transformer.
 */
#include "zk/app/ZKValueTransformer.h"

#include "zk/app/ZKLocalizedStrings.h"

namespace zk::app {

namespace {

// A function-local static, so the map exists on first use no matter when static initialisation of
// other files runs.
std::map<std::string, std::shared_ptr<ZKValueTransformer>>& registry() {
    static std::map<std::string, std::shared_ptr<ZKValueTransformer>> transformers;
    return transformers;
}

// Text form used for titles: strings verbatim, null as "(null)", booleans as 1 or 0, integers in
// decimal, reals with trailing zeros trimmed; anything else falls to debugString.
std::string describe(const zk::Value& value) {
    if (value.isString()) return value.toString();
    if (value.isNull()) return "(null)";
    if (value.isBool()) return value.toBool() ? "1" : "0";
    if (value.isInteger()) return std::to_string(value.toInt());
    if (value.isReal()) {
        // std::to_string gives six decimals: 2.5 becomes "2.500000" and is trimmed to "2.5", while
        // 3.0 becomes "3.000000", then "3.", then "3". The size > 1 guard keeps at least one
        // character.
        std::string text = std::to_string(value.toDouble());
        while (text.size() > 1 && text.back() == '0') text.pop_back();
        if (!text.empty() && text.back() == '.') text.pop_back();
        return text;
    }
    return value.debugString();
}

} // namespace

// Overwrites any entry with the same name. A stored nullptr comes back from
// valueTransformerForName just like a missing name.
void ZKValueTransformer::setValueTransformer(const std::string& name, std::shared_ptr<ZKValueTransformer> transformer) {
    registry()[name] = std::move(transformer);
}

// An unknown name yields nullptr rather than inserting an entry.
std::shared_ptr<ZKValueTransformer> ZKValueTransformer::valueTransformerForName(const std::string& name) {
    auto it = registry().find(name);
    return it == registry().end() ? nullptr : it->second;
}

// Later lookups return nullptr until registration runs again. Instances already handed out stay
// alive through their shared_ptrs.
void ZKValueTransformer::removeAllValueTransformers() { registry().clear(); }

ZKTransformedValue ZKDotStringsFileTransformer::transformedValue(const zk::Value& value) const {
    ZKTransformedValue out;
    // A non-string value and a key with no entry in the named strings file both end as empty text.
    // Both then fall back to the localized "No description available.".
    std::string text = value.isString() ? ZKLocalizedStringOrEmpty(value.toString(), mDotStringsFilename) : std::string();
    out.text = text.empty() ? ZKLocalizedString("No description available.") : text;
    // Every result is 12-point black text on the explicit-colour preset, which adds a light
    // shadow.
    out.style = ZKTextAttributes::settingsForFontSize(12.0, QColor(Qt::black), kZKAlignLeft);
    return out;
}

// Static, so it can be called without any registered instance.
ZKTransformedValue ZKJobTitleTransformer::titleString(const zk::Value& value) {
    ZKTransformedValue out;
    out.text = describe(value);
    out.style = ZKTextAttributes::titleSettingsForFontSize(32.0, QColor::fromRgbF(0.25f, 0.25f, 0.3f, 0.9f), kZKAlignLeft);
    return out;
}

ZKTransformedValue ZKJobTitleTransformer::transformedValue(const zk::Value& value) const { return titleString(value); }

// Returns an empty string when no transformer is registered under the name. Any registered
// transformer works here, since only the text of its result is used.
std::string ZKJobTitleTransformer::valueStringWithTransformer(const std::string& name, const zk::Value& value) {
    auto transformer = valueTransformerForName(name);
    return transformer ? transformer->transformedValue(value).text : std::string();
}

// Ignores the value: every input maps to the "warning" image.
ZKTransformedValue ZKIconForJobNameTransformer::transformedValue(const zk::Value&) const {
    ZKTransformedValue out;
    out.imageName = "warning";
    return out;
}

ZKTransformedValue ZKLocalizationTransformer::transformedValue(const zk::Value& value) const {
    ZKTransformedValue out;
    // Sets only the text; the style and image name keep their defaults.
    out.text = ZKLocalizedString(value.toString());
    return out;
}

// Calling again replaces every entry with fresh instances. The three strings-file transformers
// share one class and differ only in the strings file they read.
void ZKRegisterApplicationValueTransformers() {
    ZKValueTransformer::setValueTransformer("ZKResultTransformer", std::make_shared<ZKDotStringsFileTransformer>("Result"));
    ZKValueTransformer::setValueTransformer("ZKDescriptionTransformer",
                                            std::make_shared<ZKDotStringsFileTransformer>("Description"));
    ZKValueTransformer::setValueTransformer("ZKAdviceTransformer", std::make_shared<ZKDotStringsFileTransformer>("Advice"));
    ZKValueTransformer::setValueTransformer("ZKJobTitleTransformer", std::make_shared<ZKJobTitleTransformer>());
    ZKValueTransformer::setValueTransformer("ZKIconForJobNameTransformer", std::make_shared<ZKIconForJobNameTransformer>());
    ZKValueTransformer::setValueTransformer("ZKLocalizationTransformer", std::make_shared<ZKLocalizationTransformer>());
}

} // namespace zk::app
