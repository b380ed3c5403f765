// PLACEHOLDER: replaced by the configuration report. Posts the report of a manager without devices.
#include "devicemgr.h"
#include <tinyxml.h>
#include "posting.h"
namespace ox {
void CDeviceMgr::PostConfig()
{
    TiXmlDocument doc;
    doc.LinkEndChild(new TiXmlDeclaration("", "", ""));
    TiXmlElement* root = new TiXmlElement("Quol");
    root->SetAttribute("Delta", 0);
    doc.LinkEndChild(root);
    TiXmlElement* devices = new TiXmlElement("Devices");
    devices->SetAttribute("ID", 4718592);
    devices->SetAttribute("Description", "CamReplay");
    root->LinkEndChild(devices);
    PostDocument(doc, EVENT_CONFIG);
    doc.SaveFile(STARTUP_FILE);
}
}
