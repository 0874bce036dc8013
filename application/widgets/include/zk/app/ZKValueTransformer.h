// Value transformers: turn stored values (result keys, job names, statuses)
// into displayable text or images for the window. Registered by name once
// at launch (ZKRegisterApplicationValueTransformers) and reached by name.
#pragma once

#include "zk/Value.h"
#include "zk/app/ZKTextAttributes.h"

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace zk::app {

// What a transformer gives: text with an optional style, or an image name.
struct ZKTransformedValue {
    std::string text;
    std::optional<ZKTextStyle> style;
    std::string imageName;
};

class ZKValueTransformer {
public:
    virtual ~ZKValueTransformer() = default;
    virtual ZKTransformedValue transformedValue(const zk::Value& value) const = 0;
    virtual bool allowsReverseTransformation() const { return false; }

    // The registry of transformers by name (main thread).
    static void setValueTransformer(const std::string& name, std::shared_ptr<ZKValueTransformer> transformer);
    static std::shared_ptr<ZKValueTransformer> valueTransformerForName(const std::string& name);
    static void removeAllValueTransformers();
};

// A key to its text in one strings table ("Result", "Description", "Advice");
// a key missing from the table gives the localized "No description available.";
// 12-point black, left-aligned.
class ZKDotStringsFileTransformer : public ZKValueTransformer {
public:
    explicit ZKDotStringsFileTransformer(std::string dotStringsFilename)
        : mDotStringsFilename(std::move(dotStringsFilename)) {}
    ZKTransformedValue transformedValue(const zk::Value& value) const override;
    const std::string& dotStringsFilename() const { return mDotStringsFilename; }

private:
    std::string mDotStringsFilename;
};

// Any value to its description as a large title.
class ZKJobTitleTransformer : public ZKValueTransformer {
public:
    ZKTransformedValue transformedValue(const zk::Value& value) const override;
    static ZKTransformedValue titleString(const zk::Value& value);
    // The named transformer's output as plain text ("" without one).
    static std::string valueStringWithTransformer(const std::string& name, const zk::Value& value);
};

// Any value (also null) to the image "warning".
class ZKIconForJobNameTransformer : public ZKValueTransformer {
public:
    ZKTransformedValue transformedValue(const zk::Value& value) const override;
};

// A key to its text in the main strings table.
class ZKLocalizationTransformer : public ZKValueTransformer {
public:
    ZKTransformedValue transformedValue(const zk::Value& value) const override;
};

// Registers ZKResultTransformer, ZKDescriptionTransformer, ZKAdviceTransformer,
// ZKJobTitleTransformer, ZKIconForJobNameTransformer and ZKLocalizationTransformer.
void ZKRegisterApplicationValueTransformers();

} // namespace zk::app
