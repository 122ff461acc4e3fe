/*
 * Gives the expected wording of the device dialog per language as a compile-time table, with a
 * lookup by exact language identifier. The lookup returns a pointer into the table, which lives as
 * long as the program, so callers must not free it and must handle null, for instance by asking
 * again for US English.
 */
#pragma once
// The texts of the "Select a device" template in each of its languages.

#include <windows.h>

namespace kvtest {

/// \brief One language's template texts.
struct DialogTexts {
    // Primary language in the low ten bits, sublanguage above them: 1028 (0x0404) and 2052
    // (0x0804) share primary language 4 and still need separate rows.
    LANGID wLanguage;
    const wchar_t* pszCaption;
    // An ampersand marks the access key and is part of the window text, so the label has to keep
    // it for an exact comparison.
    const wchar_t* pszOk;
    const wchar_t* pszCancel;
    const wchar_t* pszFont;
};

inline constexpr DialogTexts kSelectionDialogTexts[] = {
    {1028, L"選擇裝置", L"確定(&O)", L"取消(&N)", L"新細明體"},
    {1029, L"Vyberte zařízení", L"OK", L"S&torno", L"MS Sans Serif"},
    {1030, L"Vælg en enhed", L"OK", L"&Annuller", L"MS Sans Serif"},
    {1031, L"Wählen Sie ein Gerät aus", L"OK", L"&Abbrechen", L"MS Sans Serif"},
    {1032, L"Επιλέξτε μια συσκευή", L"OK", L"&Άκυρο", L"MS Sans Serif"},
    {1033, L"Select a device", L"OK", L"Cancel", L"MS Sans Serif"},
    {1034, L"Seleccionar un dispositivo", L"OK", L"&Cancelar", L"MS Sans Serif"},
    {1035, L"Valitse laite", L"OK", L"&Peruuta", L"MS Sans Serif"},
    {1036, L"Sélectionner un périphérique", L"OK", L"&Annuler", L"MS Sans Serif"},
    {1038, L"Eszköz kiválasztása", L"OK", L"&Mégse", L"MS Sans Serif"},
    {1040, L"Seleziona dispositivo", L"OK", L"A&nnulla", L"MS Sans Serif"},
    {1041, L"デバイスの選択", L"OK", L"キャンセル", L"MS Sans Serif"},
    {1042, L"장치 선택", L"확인(&O)", L"취소(&N)", L"굴림"},
    {1043, L"Selecteer een apparaat", L"OK", L"&Annuleren", L"MS Sans Serif"},
    {1044, L"Velg en enhet", L"OK", L"&Avbryt", L"MS Sans Serif"},
    {1045, L"Wybierz urządzenie", L"OK", L"&Anuluj", L"MS Sans Serif"},
    {1046, L"Selecione um dispositivo", L"OK", L"&Cancelar", L"MS Sans Serif"},
    {1049, L"Выберите устройство", L"OK", L"&Отмена", L"MS Sans Serif"},
    {1053, L"Välj en enhet", L"OK", L"Avbryt", L"MS Sans Serif"},
    {1055, L"Bir aygıt seçin", L"OK", L"&İptal", L"MS Sans Serif"},
    {2052, L"选择设备", L"确定(&O)", L"取消(&N)", L"宋体"},
};

/// The texts of wLanguage; null when the template has no such language.
inline const DialogTexts* FindDialogTexts(LANGID wLanguage)
{
    // The whole identifier has to match: 3081 (0x0C09) finds nothing, although 1033 (0x0409) has
    // the same primary language.
    for (const DialogTexts& texts : kSelectionDialogTexts)
        if (texts.wLanguage == wLanguage) return &texts;
    return nullptr;
}

}  // namespace kvtest
