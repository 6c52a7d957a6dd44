// Resource and control identifiers of the setup dialog. Shared by the resource script, the
// program and the test driver that operates the dialog from outside.
#pragma once

#define IDD_SPLASH 100

#define IDC_TITLE 1001     // "Lumetra", large
#define IDC_SUBTITLE 1002  // one line under the title
#define IDC_INTRO 1003     // what Install does
#define IDC_DEST 1004      // destination folder (edit field)
#define IDC_BROWSE 1005    // "Browse..."
#define IDC_PROGRESS 1006  // msctls_progress32, 0..100: the current file
#define IDC_FILE 1007      // "Installing <file name>"
#define IDC_PERCENT 1008   // "42%"
#define IDC_STATUS 1009    // the state in words; the success or failure message at the end
#define IDC_DESTLABEL 1010
#define IDC_INSTALL 1  // IDOK: "Install", becomes "Close" when the installation has ended
#define IDC_CANCEL 2   // IDCANCEL
