<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<context>
    <name>Kiv::FileDetails</name>
    <message numerus="yes">
        <location filename="../src/gui/filedetails/filedetails.cpp" line="109"/>
        <source>%1 second(s) ago</source>
        <extracomment>seconds elapsed since file last modified</extracomment>
        <translation>
            <numerusform>%1 second ago</numerusform>
            <numerusform>%1 seconds ago</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <location filename="../src/gui/filedetails/filedetails.cpp" line="113"/>
        <source>%1 minute(s) ago</source>
        <extracomment>minutes elapsed since file last modified</extracomment>
        <translation>
            <numerusform>%1 minute ago</numerusform>
            <numerusform>%1 minutes ago</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <location filename="../src/gui/filedetails/filedetails.cpp" line="117"/>
        <source>%1 hour(s) ago</source>
        <extracomment>hours elapsed since file last modified</extracomment>
        <translation>
            <numerusform>%1 hour ago</numerusform>
            <numerusform>%1 hours ago</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <location filename="../src/gui/filedetails/filedetails.cpp" line="121"/>
        <source>%1 day(s) ago</source>
        <extracomment>days elapsed since file last modified</extracomment>
        <translation>
            <numerusform>%1 day ago</numerusform>
            <numerusform>%1 days ago</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <location filename="../src/gui/filedetails/filedetails.cpp" line="125"/>
        <source>%1 month(s) ago</source>
        <extracomment>months elapsed since file last modified</extracomment>
        <translation>
            <numerusform>%1 month ago</numerusform>
            <numerusform>%1 months ago</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <location filename="../src/gui/filedetails/filedetails.cpp" line="128"/>
        <source>%1 year(s) ago</source>
        <extracomment>years elapsed since file last modified</extracomment>
        <translation>
            <numerusform>%1 year ago</numerusform>
            <numerusform>%1 years ago</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <location filename="../src/gui/filedetails/filedetails.cpp" line="150"/>
        <source>Locked by %1 - Expires in %n minute(s)</source>
        <extracomment>remaining time before lock expires</extracomment>
        <translation>
            <numerusform>Locked by %1 - Expires in %n minute</numerusform>
            <numerusform>Locked by %1 - Expires in %n minutes</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>Kiv::Folder</name>
    <message numerus="yes">
        <location filename="../src/gui/folders/folder.cpp" line="1469"/>
        <source>%1 and %n other file(s) could not be synced due to errors. See the log for details.</source>
        <translation>
            <numerusform>%1 and %n other file could not be synced due to errors. See the log for details.</numerusform>
            <numerusform>%1 and %n other files could not be synced due to errors. See the log for details.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <location filename="../src/gui/folders/folder.cpp" line="1473"/>
        <source>%1 has and %n other file(s) have sync conflicts.</source>
        <translation>
            <numerusform>%1 and %n other file have sync conflicts.</numerusform>
            <numerusform>%1 and %n other files have sync conflicts.</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>Kiv::FolderStatusModel</name>
    <message numerus="yes">
        <location filename="../src/gui/settings/folderstatusmodel.cpp" line="1173"/>
        <source>Waiting for %n other folder(s) …</source>
        <translation>
            <numerusform>Waiting for %n other folder …</numerusform>
            <numerusform>Waiting for %n other folders …</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>Kiv::SocketApi</name>
    <message numerus="yes">
        <location filename="../src/gui/socketapi/socketapi.cpp" line="550"/>
        <source>Expires in %1 minutes</source>
        <comment>remaining time before lock expires</comment>
        <translation>
            <numerusform>Expires in %1 minute</numerusform>
            <numerusform>Expires in %1 minutes</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>Kiv::UserNotifications</name>
    <message numerus="yes">
        <location filename="../src/gui/tray/usernotifications.cpp" line="144"/>
        <source>%n notification(s)</source>
        <translation>
            <numerusform>%n notification</numerusform>
            <numerusform>%n notifications</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>Kiv::UserStatusSelectorModel</name>
    <message numerus="yes">
        <location filename="../src/gui/tray/userstatusselectormodel.cpp" line="325"/>
        <source>%n minute(s)</source>
        <translation>
            <numerusform>%n minute</numerusform>
            <numerusform>%n minutes</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <location filename="../src/gui/tray/userstatusselectormodel.cpp" line="327"/>
        <source>%n hour(s)</source>
        <translation>
            <numerusform>%n hour</numerusform>
            <numerusform>%n hours</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <location filename="../src/gui/tray/userstatusselectormodel.cpp" line="328"/>
        <source>%n day(s)</source>
        <translation>
            <numerusform>%n day</numerusform>
            <numerusform>%n days</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>ResolveConflictsDialog</name>
    <message numerus="yes">
        <location filename="../src/gui/tray/ResolveConflictsDialog.qml" line="42"/>
        <source>%n files in conflict</source>
        <comment>indicate the number of conflicts to resolve</comment>
        <translation>
            <numerusform>%n file in conflict</numerusform>
            <numerusform>%n files in conflict</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>Utility</name>
    <message numerus="yes">
        <location filename="../src/tarrow/utility.cpp" line="229"/>
        <source>%n day(s)</source>
        <translation>
            <numerusform>%n day</numerusform>
            <numerusform>%n days</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <location filename="../src/tarrow/utility.cpp" line="230"/>
        <source>%n hour(s)</source>
        <translation>
            <numerusform>%n hour</numerusform>
            <numerusform>%n hours</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <location filename="../src/tarrow/utility.cpp" line="231"/>
        <source>%n minute(s)</source>
        <translation>
            <numerusform>%n minute</numerusform>
            <numerusform>%n minutes</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <location filename="../src/tarrow/utility.cpp" line="232"/>
        <source>%n second(s)</source>
        <translation>
            <numerusform>%n second</numerusform>
            <numerusform>%n seconds</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <location filename="../src/tarrow/utility.cpp" line="436"/>
        <source>%n day(s) ago</source>
        <translation>
            <numerusform>%n day ago</numerusform>
            <numerusform>%n days ago</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <location filename="../src/tarrow/utility.cpp" line="438"/>
        <source>%n hour(s) ago</source>
        <translation>
            <numerusform>%n hour ago</numerusform>
            <numerusform>%n hours ago</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <location filename="../src/tarrow/utility.cpp" line="440"/>
        <source>%n minute(s) ago</source>
        <translation>
            <numerusform>%n minute ago</numerusform>
            <numerusform>%n minutes ago</numerusform>
        </translation>
    </message>
</context>
</TS>
