pragma Singleton
import QtQuick
import Quorvane.App

// The interface's texts by message key, in the interface language. The
// window hands it the model's language; a binding that calls `t` reads the
// language's table, so it is evaluated again whenever the tables are
// reloaded, and `digits` follows the language's code.
QtObject {
    property InterfaceLanguage language: null

    // The text of `key`; English where the language lacks it, else the key.
    function t(key: string): string {
        if (language === null)
            return key
        const text = language.texts[key]
        return text === undefined ? language.t(key) : text
    }

    // `text` with its ASCII digits in the language's own.
    function digits(text: string): string {
        return language === null || language.code === "" ? text : language.localDigits(text)
    }
}
