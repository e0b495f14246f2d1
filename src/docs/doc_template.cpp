// The API document's template (OpenAPI 2.0). The placeholders are filled by `RenderDoc`.
#include "docs/docs.h"

namespace tarvo::docs {

// Supplies the text of the installer's HTTP interface description as one constant: a head with
// placeholders, the paths, and the shared definitions they point to. Operations using POST take a
// required InstallerRequest body, while those using GET declare no parameters. A successful answer
// is an InstallerResponse, except for the progress path, which returns an array of Progress
// entries; 404 and 500 use InstallerErrorResponse everywhere. The text becomes JSON only after
// rendering, because the placeholder for the schemes stands outside quotes.
std::string_view DocTemplate() {
  // The schemes placeholder stands where a JSON value belongs, so its replacement must bring its
  // own brackets and quotes; the other placeholders sit inside quotes, so their replacements must
  // be valid string content without surrounding quotes. Schemas are linked by name:
  // InstallerResponse leads to InstallerData, then Integrations, then Integration, so renaming a
  // definition means changing each "$ref" to it. A second method for an existing path belongs in
  // that path's object, as with get and post under "/api/v1/list", since a repeated key is
  // ambiguous in JSON. The "doc" delimiter lets quotes and parentheses appear unescaped.
  static constexpr std::string_view kTemplate = R"doc(
{
  "schemes": {{marshal .Schemes}},
  "swagger": "2.0",
  "info": {
    "description": "{{.Description}}",
    "title": "{{.Title}}",
    "contact": {"email": "support@tarvo.com"},
    "license": {},
    "version": "{{.Version}}"
  },
  "host": "{{.Host}}",
  "basePath": "{{.BasePath}}",
  "paths": {
    "/api/v1/config/get": {
      "get": {
        "description": "Returns the content of the service's configuration file",
        "consumes": ["application/json"],
        "produces": ["application/json"],
        "summary": "Configuration of a service",
        "responses": {
          "200": {
            "description": "OK",
            "schema": {"$ref": "#/definitions/InstallerResponse"},
            "headers": {
              "Content-Type": {"type": "string", "description": "application/json"},
              "accept": {"type": "string", "description": "application/json"}
            }
          },
          "404": {
            "description": "Not Found",
            "schema": {"$ref": "#/definitions/InstallerErrorResponse"}
          },
          "500": {
            "description": "Internal Server Error",
            "schema": {"$ref": "#/definitions/InstallerErrorResponse"}
          }
        }
      }
    },
    "/api/v1/config/save": {
      "post": {
        "description": "Writes the given content to the service's configuration file and restarts the service when asked",
        "consumes": ["application/json"],
        "produces": ["application/json"],
        "summary": "Save the configuration of a service",
        "parameters": [
          {
            "description": "Service, version and settings of the request",
            "name": "installRequest",
            "in": "body",
            "required": true,
            "schema": {"$ref": "#/definitions/InstallerRequest"}
          }
        ],
        "responses": {
          "200": {
            "description": "OK",
            "schema": {"$ref": "#/definitions/InstallerResponse"},
            "headers": {
              "Content-Type": {"type": "string", "description": "application/json"},
              "accept": {"type": "string", "description": "application/json"}
            }
          },
          "404": {
            "description": "Not Found",
            "schema": {"$ref": "#/definitions/InstallerErrorResponse"}
          },
          "500": {
            "description": "Internal Server Error",
            "schema": {"$ref": "#/definitions/InstallerErrorResponse"}
          }
        }
      }
    },
    "/api/v1/description": {
      "post": {
        "description": "Returns the description document of the service's version",
        "consumes": ["application/json"],
        "produces": ["application/json"],
        "summary": "Description of a service",
        "parameters": [
          {
            "description": "Service, version and settings of the request",
            "name": "installRequest",
            "in": "body",
            "required": true,
            "schema": {"$ref": "#/definitions/InstallerRequest"}
          }
        ],
        "responses": {
          "200": {
            "description": "OK",
            "schema": {"$ref": "#/definitions/InstallerResponse"},
            "headers": {
              "Content-Type": {"type": "string", "description": "application/json"},
              "accept": {"type": "string", "description": "application/json"}
            }
          },
          "404": {
            "description": "Not Found",
            "schema": {"$ref": "#/definitions/InstallerErrorResponse"}
          },
          "500": {
            "description": "Internal Server Error",
            "schema": {"$ref": "#/definitions/InstallerErrorResponse"}
          }
        }
      }
    },
    "/api/v1/download": {
      "post": {
        "description": "Downloads the requested build of the service from the build repository and installs it",
        "consumes": ["application/json"],
        "produces": ["application/json"],
        "summary": "Update by downloading from Amazon S3",
        "parameters": [
          {
            "description": "Service, version and settings of the request",
            "name": "installRequest",
            "in": "body",
            "required": true,
            "schema": {"$ref": "#/definitions/InstallerRequest"}
          }
        ],
        "responses": {
          "200": {
            "description": "OK",
            "schema": {"$ref": "#/definitions/InstallerResponse"},
            "headers": {
              "Content-Type": {"type": "string", "description": "application/json"},
              "accept": {"type": "string", "description": "application/json"}
            }
          },
          "404": {
            "description": "Not Found",
            "schema": {"$ref": "#/definitions/InstallerErrorResponse"}
          },
          "500": {
            "description": "Internal Server Error",
            "schema": {"$ref": "#/definitions/InstallerErrorResponse"}
          }
        }
      }
    },
    "/api/v1/info": {
      "get": {
        "description": "Returns the installer's version and the services installed on this workstation",
        "consumes": ["application/json"],
        "produces": ["application/json"],
        "summary": "Info about installer and installed integrations",
        "responses": {
          "200": {
            "description": "OK",
            "schema": {"$ref": "#/definitions/InstallerResponse"},
            "headers": {
              "Content-Type": {"type": "string", "description": "application/json"},
              "accept": {"type": "string", "description": "application/json"}
            }
          },
          "404": {
            "description": "Not Found",
            "schema": {"$ref": "#/definitions/InstallerErrorResponse"}
          },
          "500": {
            "description": "Internal Server Error",
            "schema": {"$ref": "#/definitions/InstallerErrorResponse"}
          }
        }
      }
    },
    "/api/v1/install": {
      "post": {
        "description": "Installs the requested version of the service, starts it and checks that it is running",
        "consumes": ["application/json"],
        "produces": ["application/json"],
        "summary": "Install, start and verify that it's running",
        "parameters": [
          {
            "description": "Service, version and settings of the request",
            "name": "installRequest",
            "in": "body",
            "required": true,
            "schema": {"$ref": "#/definitions/InstallerRequest"}
          }
        ],
        "responses": {
          "200": {
            "description": "OK",
            "schema": {"$ref": "#/definitions/InstallerResponse"},
            "headers": {
              "Content-Type": {"type": "string", "description": "application/json"},
              "accept": {"type": "string", "description": "application/json"}
            }
          },
          "404": {
            "description": "Not Found",
            "schema": {"$ref": "#/definitions/InstallerErrorResponse"}
          },
          "500": {
            "description": "Internal Server Error",
            "schema": {"$ref": "#/definitions/InstallerErrorResponse"}
          }
        }
      }
    },
    "/api/v1/list": {
      "get": {
        "description": "Returns the names of the services that the build repository offers",
        "consumes": ["application/json"],
        "produces": ["application/json"],
        "summary": "List available builds name",
        "responses": {
          "200": {
            "description": "OK",
            "schema": {"$ref": "#/definitions/InstallerResponse"},
            "headers": {
              "Content-Type": {"type": "string", "description": "application/json"},
              "accept": {"type": "string", "description": "application/json"}
            }
          },
          "404": {
            "description": "Not Found",
            "schema": {"$ref": "#/definitions/InstallerErrorResponse"}
          },
          "500": {
            "description": "Internal Server Error",
            "schema": {"$ref": "#/definitions/InstallerErrorResponse"}
          }
        }
      },
      "post": {
        "description": "Returns the versions of the service that the build repository offers",
        "consumes": ["application/json"],
        "produces": ["application/json"],
        "summary": "List available builds versions",
        "parameters": [
          {
            "description": "Service, version and settings of the request",
            "name": "installRequest",
            "in": "body",
            "required": true,
            "schema": {"$ref": "#/definitions/InstallerRequest"}
          }
        ],
        "responses": {
          "200": {
            "description": "OK",
            "schema": {"$ref": "#/definitions/InstallerResponse"},
            "headers": {
              "Content-Type": {"type": "string", "description": "application/json"},
              "accept": {"type": "string", "description": "application/json"}
            }
          },
          "404": {
            "description": "Not Found",
            "schema": {"$ref": "#/definitions/InstallerErrorResponse"}
          },
          "500": {
            "description": "Internal Server Error",
            "schema": {"$ref": "#/definitions/InstallerErrorResponse"}
          }
        }
      }
    },
    "/api/v1/logs": {
      "post": {
        "description": "Returns the lines that the service logged today",
        "consumes": ["application/json"],
        "produces": ["application/json"],
        "summary": "Get today logs of the service",
        "parameters": [
          {
            "description": "Service, version and settings of the request",
            "name": "installRequest",
            "in": "body",
            "required": true,
            "schema": {"$ref": "#/definitions/InstallerRequest"}
          }
        ],
        "responses": {
          "200": {
            "description": "OK",
            "schema": {"$ref": "#/definitions/InstallerResponse"},
            "headers": {
              "Content-Type": {"type": "string", "description": "application/json"},
              "accept": {"type": "string", "description": "application/json"}
            }
          },
          "404": {
            "description": "Not Found",
            "schema": {"$ref": "#/definitions/InstallerErrorResponse"}
          },
          "500": {
            "description": "Internal Server Error",
            "schema": {"$ref": "#/definitions/InstallerErrorResponse"}
          }
        }
      }
    },
    "/api/v1/readme": {
      "post": {
        "description": "Returns the README document of the service's version",
        "consumes": ["application/json"],
        "produces": ["application/json"],
        "summary": "README of a service",
        "parameters": [
          {
            "description": "Service, version and settings of the request",
            "name": "installRequest",
            "in": "body",
            "required": true,
            "schema": {"$ref": "#/definitions/InstallerRequest"}
          }
        ],
        "responses": {
          "200": {
            "description": "OK",
            "schema": {"$ref": "#/definitions/InstallerResponse"},
            "headers": {
              "Content-Type": {"type": "string", "description": "application/json"},
              "accept": {"type": "string", "description": "application/json"}
            }
          },
          "404": {
            "description": "Not Found",
            "schema": {"$ref": "#/definitions/InstallerErrorResponse"}
          },
          "500": {
            "description": "Internal Server Error",
            "schema": {"$ref": "#/definitions/InstallerErrorResponse"}
          }
        }
      }
    },
    "/api/v1/remove": {
      "post": {
        "description": "Stops the service and removes it from this workstation",
        "consumes": ["application/json"],
        "produces": ["application/json"],
        "summary": "Remove",
        "parameters": [
          {
            "description": "Service, version and settings of the request",
            "name": "installRequest",
            "in": "body",
            "required": true,
            "schema": {"$ref": "#/definitions/InstallerRequest"}
          }
        ],
        "responses": {
          "200": {
            "description": "OK",
            "schema": {"$ref": "#/definitions/InstallerResponse"},
            "headers": {
              "Content-Type": {"type": "string", "description": "application/json"},
              "accept": {"type": "string", "description": "application/json"}
            }
          },
          "404": {
            "description": "Not Found",
            "schema": {"$ref": "#/definitions/InstallerErrorResponse"}
          },
          "500": {
            "description": "Internal Server Error",
            "schema": {"$ref": "#/definitions/InstallerErrorResponse"}
          }
        }
      }
    },
    "/api/v1/start": {
      "post": {
        "description": "Starts the installed service",
        "consumes": ["application/json"],
        "produces": ["application/json"],
        "summary": "Start",
        "parameters": [
          {
            "description": "Service, version and settings of the request",
            "name": "installRequest",
            "in": "body",
            "required": true,
            "schema": {"$ref": "#/definitions/InstallerRequest"}
          }
        ],
        "responses": {
          "200": {
            "description": "OK",
            "schema": {"$ref": "#/definitions/InstallerResponse"},
            "headers": {
              "Content-Type": {"type": "string", "description": "application/json"},
              "accept": {"type": "string", "description": "application/json"}
            }
          },
          "404": {
            "description": "Not Found",
            "schema": {"$ref": "#/definitions/InstallerErrorResponse"}
          },
          "500": {
            "description": "Internal Server Error",
            "schema": {"$ref": "#/definitions/InstallerErrorResponse"}
          }
        }
      }
    },
    "/api/v1/status": {
      "post": {
        "description": "Returns the status of the installed service",
        "consumes": ["application/json"],
        "produces": ["application/json"],
        "summary": "Status",
        "parameters": [
          {
            "description": "Service, version and settings of the request",
            "name": "installRequest",
            "in": "body",
            "required": true,
            "schema": {"$ref": "#/definitions/InstallerRequest"}
          }
        ],
        "responses": {
          "200": {
            "description": "OK",
            "schema": {"$ref": "#/definitions/InstallerResponse"},
            "headers": {
              "Content-Type": {"type": "string", "description": "application/json"},
              "accept": {"type": "string", "description": "application/json"}
            }
          },
          "404": {
            "description": "Not Found",
            "schema": {"$ref": "#/definitions/InstallerErrorResponse"}
          },
          "500": {
            "description": "Internal Server Error",
            "schema": {"$ref": "#/definitions/InstallerErrorResponse"}
          }
        }
      }
    },
    "/api/v1/progress": {
      "get": {
        "description": "Returns the long operations under way, one entry per service: the current step of its download or version change and the bytes of the build received so far and expected (0: not known yet). An entry is gone once its operation has ended, whether it succeeded or failed",
        "consumes": ["application/json"],
        "produces": ["application/json"],
        "summary": "Progress of long operations",
        "responses": {
          "200": {
            "description": "OK",
            "schema": {
              "type": "array",
              "items": {"$ref": "#/definitions/Progress"}
            },
            "headers": {
              "Content-Type": {"type": "string", "description": "application/json"},
              "accept": {"type": "string", "description": "application/json"}
            }
          },
          "404": {
            "description": "Not Found",
            "schema": {"$ref": "#/definitions/InstallerErrorResponse"}
          },
          "500": {
            "description": "Internal Server Error",
            "schema": {"$ref": "#/definitions/InstallerErrorResponse"}
          }
        }
      }
    },
    "/api/v1/stop": {
      "post": {
        "description": "Stops the running service",
        "consumes": ["application/json"],
        "produces": ["application/json"],
        "summary": "Stop",
        "parameters": [
          {
            "description": "Service, version and settings of the request",
            "name": "installRequest",
            "in": "body",
            "required": true,
            "schema": {"$ref": "#/definitions/InstallerRequest"}
          }
        ],
        "responses": {
          "200": {
            "description": "OK",
            "schema": {"$ref": "#/definitions/InstallerResponse"},
            "headers": {
              "Content-Type": {"type": "string", "description": "application/json"},
              "accept": {"type": "string", "description": "application/json"}
            }
          },
          "404": {
            "description": "Not Found",
            "schema": {"$ref": "#/definitions/InstallerErrorResponse"}
          },
          "500": {
            "description": "Internal Server Error",
            "schema": {"$ref": "#/definitions/InstallerErrorResponse"}
          }
        }
      }
    },
    "/api/v1/update": {
      "get": {
        "description": "Updates the installer itself to its newest published version",
        "consumes": ["application/json"],
        "produces": ["application/json"],
        "summary": "Self update",
        "responses": {
          "200": {
            "description": "OK",
            "schema": {"$ref": "#/definitions/InstallerResponse"},
            "headers": {
              "Content-Type": {"type": "string", "description": "application/json"},
              "accept": {"type": "string", "description": "application/json"}
            }
          },
          "404": {
            "description": "Not Found",
            "schema": {"$ref": "#/definitions/InstallerErrorResponse"}
          },
          "500": {
            "description": "Internal Server Error",
            "schema": {"$ref": "#/definitions/InstallerErrorResponse"}
          }
        }
      }
    }
  },
  "definitions": {
    "InstallerData": {
      "type": "object",
      "properties": {
        "builds": {
          "type": "array",
          "items": {"type": "string"}
        },
        "config": {"type": "string"},
        "description": {"type": "string"},
        "integrations": {"$ref": "#/definitions/Integrations"},
        "logs": {"type": "string"},
        "readme": {"type": "string"},
        "version": {"type": "string"}
      }
    },
    "InstallerErrorResponse": {
      "type": "object",
      "properties": {
        "dateTime": {"type": "string"},
        "httpCode": {"type": "integer", "format": "int64"},
        "message": {"type": "string"},
        "status": {"type": "string"}
      }
    },
    "InstallerRequest": {
      "type": "object",
      "properties": {
        "config": {"type": "string"},
        "entity": {"type": "string"},
        "version": {"type": "string"}
      }
    },
    "InstallerResponse": {
      "type": "object",
      "properties": {
        "data": {"$ref": "#/definitions/InstallerData"},
        "dateTime": {"type": "string"},
        "httpCode": {"type": "integer", "format": "int64"},
        "message": {"type": "string"},
        "status": {"type": "string"}
      }
    },
    "Progress": {
      "type": "object",
      "properties": {
        "service": {"type": "string"},
        "step": {"type": "string"},
        "bytesReceived": {"type": "integer", "format": "int64"},
        "bytesTotal": {"type": "integer", "format": "int64"},
        "startedAt": {"type": "string", "format": "date-time"}
      }
    },
    "Integration": {
      "type": "object",
      "properties": {
        "directory": {"type": "string"},
        "name": {"type": "string"},
        "status": {"type": "string"},
        "version": {"type": "string"}
      }
    },
    "Integrations": {
      "type": "array",
      "items": {"$ref": "#/definitions/Integration"}
    }
  }
}
)doc";
  // Only a pointer and a length are copied, not the text. The characters belong to a string
  // literal with static storage, so the view stays valid for the life of the program and calls
  // from several threads need no lock. The text is read-only, so filling the placeholders has to
  // build a new string. It starts and ends with a line break, from the raw literal's first and
  // last lines, which JSON treats as plain whitespace.
  return kTemplate;
}

}  // namespace tarvo::docs
