// What the calendar page and the onboarding say when calendar access is denied.

export const CALENDAR_DENIED_HINT = "需允许 Kelvary 读取日历文件夹";
